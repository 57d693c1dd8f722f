"""What every picture of a map is drawn with: the SVG canvas, the palette
and the sizes of its text and cells, the verdicts' legend, and the shapes
whose places a test looks at in the rendered pixels."""

import collections
import math
from xml.sax.saxutils import escape, quoteattr

from . import verdicts

INK = "#222222"
FAINT = "#BBBBBB"
BACKGROUND = "#FFFFFF"
BLOCK_FRAME = "#333333"
BLOCK_INSIDE = "#F2F2F2"
FONT = "DejaVu Sans, Verdana, Arial, sans-serif"

# Pixels. Every coordinate is a whole pixel, so that an edge never blurs
# into its neighbour's colour.
BLOCK_BYTE_PX = 1
NEAR_BYTE_PX = 3
FAR_BYTE_PX = 4
OCTAVE_PX = 16
CLUSTER_GAP_PX = 2
FRAME_PX = 2
COUNT_SLOT_PX = 44
COUNT_CELL_PX = 38
BAND_GAP_PX = 6
MARGIN_PX = 12
LABEL_GAP_PX = 10
LETTER_SIZE = 11
LETTER_MIN_PX = 9
TEXT_SIZE = 11
AXIS_SIZE = 10
TITLE_SIZE = 13
SWATCH_PX = 18


Rect = collections.namedtuple("Rect", "x y width height")
# One probed point: band is the access kind (or "reuse"), key the map's own
# key for it; clear is the part of its rectangle that no letter covers.
Cell = collections.namedtuple("Cell", "band key verdict rect clear")
Letter = collections.namedtuple("Letter", "verdict box")


def verdict_of(entry, where):
    try:
        return verdicts.named(entry["verdict"])
    except (KeyError, TypeError) as error:
        raise ValueError("{}: {}".format(where, error.args[0] if error.args else "no verdict")) from None


def text_width(text, size):
    """A generous guess at how wide the text is set, for room only."""
    return int(math.ceil(len(text) * size * 0.62))


def nearest(value):
    return int(math.floor(value + 0.5))


def letter_ink(colour):
    """Black or white, whichever stands out on the colour."""
    red, green, blue = (int(colour[at:at + 2], 16) / 255 for at in (1, 3, 5))
    linear = [part / 12.92 if part <= 0.04045 else ((part + 0.055) / 1.055) ** 2.4 for part in (red, green, blue)]
    luminance = 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]
    return "#000000" if luminance > 0.18 else "#FFFFFF"


class Canvas:
    def __init__(self):
        self.parts = []

    def rect(self, rect, fill):
        self.parts.append('<rect x="{}" y="{}" width="{}" height="{}" fill="{}"/>'.format(
            rect.x, rect.y, rect.width, rect.height, fill))

    def text(self, x, y, text, size=TEXT_SIZE, anchor="start", fill=INK, bold=False):
        self.parts.append('<text x="{}" y="{}" font-size="{}"{}{} fill="{}">{}</text>'.format(
            x, y, size, "" if anchor == "start" else ' text-anchor="{}"'.format(anchor),
            ' font-weight="bold"' if bold else "", fill, escape(text)))

    def document(self, width, height, title):
        head = ('<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{1}" viewBox="0 0 {0} {1}"'
                ' font-family={2} shape-rendering="crispEdges">'.format(width, height, quoteattr(FONT)))
        body = ["<title>{}</title>".format(escape(title)),
                '<rect x="0" y="0" width="{}" height="{}" fill="{}"/>'.format(width, height, BACKGROUND)]
        return "\n".join([head] + body + self.parts + ["</svg>"]) + "\n"


def checker_text(document):
    words = document.get("checker") or []
    if isinstance(words, str):
        return words
    return " ".join(words)


def draw_legend(canvas, picture):
    """The picture's legend, a swatch and its letter for each verdict, and
    its lines of text below."""
    swatches, y = picture.legend()
    for verdict, swatch in swatches.items():
        colour = verdict.colour
        canvas.rect(swatch, colour)
        canvas.text(swatch.x + SWATCH_PX // 2, swatch.y + SWATCH_PX - 4, verdict.letter, size=LETTER_SIZE,
                    anchor="middle", fill=letter_ink(colour), bold=True)
        canvas.text(swatch.x + SWATCH_PX + 6, swatch.y + SWATCH_PX - 5, verdict.word)
    for line in picture.text_lines():
        y += TEXT_SIZE + 6
        canvas.text(MARGIN_PX, y - 4, line, fill=INK)
