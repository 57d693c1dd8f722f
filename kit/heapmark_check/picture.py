"""The map of where a checker stops (heapmark-check --map) as an SVG picture.

  svg(document)                     one checker's map: a band for each access
                                    kind (write, read) on a byte axis around
                                    the block, and a band for time (reuse)
  sheet(rows, kind, title, caption) one access kind of many checkers, a band
                                    each, labelled with its name

The byte axis is symmetric about the block: the 64 bytes on either side get a
narrow cell each, and beyond them the distance is on a log2 scale, where each
probed power of two and its two neighbours sit side by side as one cluster.
Each cell has its verdict's colour; a run of cells with the same verdict
carries its letter where it fits.

The output is the same bytes for the same map, whatever order its keys came
in, so that a picture kept in the docs can be checked against its data. The
geometry is public (cells(), sheet_cells(), legend_swatches(), block_frames())
so that a test can look at the rendered pixels where the picture says it
drew them.
"""

import collections
import math
import re
import textwrap

from . import map_json, map_points, map_words, verdicts
from .canvas import AXIS_SIZE, BACKGROUND, BAND_GAP_PX, BLOCK_BYTE_PX, BLOCK_FRAME, BLOCK_INSIDE, CLUSTER_GAP_PX, \
    COUNT_CELL_PX, COUNT_SLOT_PX, Canvas, Cell, FAINT, FAR_BYTE_PX, FRAME_PX, INK, LABEL_GAP_PX, LETTER_MIN_PX, \
    LETTER_SIZE, Letter, MARGIN_PX, NEAR_BYTE_PX, OCTAVE_PX, Rect, SWATCH_PX, TEXT_SIZE, TITLE_SIZE, checker_text, \
    draw_legend, letter_ink, nearest, text_width, verdict_of
from .sizes_picture import sizes_svg

BLOCK_BYTES = map_points.BLOCK
# Bytes before and after the block drawn one cell each, side by side.
NEAR_BYTES = map_points.DENSE
# The farthest distance the axis always leaves room for, whatever the map
# holds, so that pictures of different maps line up: 1 MiB and one byte.
FAR_BYTES = (1 << 20) + 1
COUNTS = map_points.REUSE_COUNTS

OFFSET = re.compile(r"(start|end)([+-])([0-9]+)\Z")


def position(offset):
    """The byte an offset names, counted from the block's first byte."""
    match = OFFSET.match(offset)
    if not match:
        raise ValueError("offset `{}` is none of start-K, start+K, end+K".format(offset))
    base = 0 if match.group(1) == "start" else BLOCK_BYTES
    distance = int(match.group(3))
    return base + distance if match.group(2) == "+" else base - distance


def count(key):
    """The number of allocations a time probe's key names."""
    if not re.match(r"[0-9]+\Z", key):
        raise ValueError("reuse count `{}` is not a whole number".format(key))
    return int(key)


def byte_kinds(document):
    """The access kinds a map has, write and read first."""
    kinds = [kind for kind in document.get("map", {}) if kind not in ("reuse", "depth")]
    return sorted(kinds, key=lambda kind: ({"write": 0, "read": 1}.get(kind, 2), kind))


def size_text(distance):
    if distance >= 1 << 20 and distance % (1 << 20) == 0:
        return "{} MiB".format(distance >> 20)
    if distance >= 1 << 10 and distance % (1 << 10) == 0:
        return "{} KiB".format(distance >> 10)
    return str(distance)


def count_text(number):
    for power, suffix in ((6, "M"), (3, "k")):
        if number >= 10 ** power and number % 10 ** power == 0:
            return "{}{}".format(number // 10 ** power, suffix)
    return str(number)


def log_px(distance):
    return NEAR_BYTES * NEAR_BYTE_PX + OCTAVE_PX * math.log2(distance / NEAR_BYTES)


def outward(distances):
    """Where each distance from the block's edge (1: the byte next to it)
    goes: {distance: (near px, far px)} counted outwards from the edge, and
    how far the last one reaches. The near bytes are side by side; a byte
    beyond them that follows on from them continues the row; the others go
    in clusters of consecutive bytes, centred on the log scale's place for
    the middle one, never overlapping the cluster before."""
    spans = {}
    reach = 0
    index = 0
    previous = 0
    continuing = True
    while index < len(distances):
        distance = distances[index]
        if distance <= NEAR_BYTES or (continuing and distance == previous + 1):
            near = max((distance - 1) * NEAR_BYTE_PX, reach)
            spans[distance] = (near, near + NEAR_BYTE_PX)
            reach = near + NEAR_BYTE_PX
            previous = distance
            index += 1
            continue
        run = [distance]
        while index + len(run) < len(distances) and distances[index + len(run)] == run[-1] + 1:
            run.append(distances[index + len(run)])
        middle = len(run) // 2
        near = nearest(log_px(run[middle]) - (middle + 0.5) * FAR_BYTE_PX)
        near = max(near, reach + CLUSTER_GAP_PX)
        for place, member in enumerate(run):
            spans[member] = (near + place * FAR_BYTE_PX, near + (place + 1) * FAR_BYTE_PX)
        reach = near + len(run) * FAR_BYTE_PX
        previous = run[-1]
        continuing = False
        index += len(run)
    return spans, reach


class ByteAxis:
    """Across: the bytes before the block (right to left from its start), the
    block framed, the bytes after it. x in px from the axis' own left end."""

    def __init__(self, positions):
        positions = set(positions)
        before, before_reach = outward(sorted(-where for where in positions if where < 0))
        after, after_reach = outward(sorted(where - BLOCK_BYTES + 1 for where in positions if where >= BLOCK_BYTES))
        room = nearest(log_px(FAR_BYTES + 1)) + 2 * FAR_BYTE_PX
        self.side = max(before_reach, after_reach, room) + CLUSTER_GAP_PX
        self.block = Rect(self.side + FRAME_PX, 0, BLOCK_BYTES * BLOCK_BYTE_PX, 0)
        self.after_edge = self.block.x + self.block.width + FRAME_PX
        self.width = self.after_edge + self.side
        self.spans = {}
        for distance, (near, far) in before.items():
            self.spans[-distance] = (self.side - far, self.side - near)
        for where in positions:
            if 0 <= where < BLOCK_BYTES:
                self.spans[where] = (self.block.x + where * BLOCK_BYTE_PX, self.block.x + (where + 1) * BLOCK_BYTE_PX)
        for distance, (near, far) in after.items():
            where = BLOCK_BYTES - 1 + distance
            self.spans[where] = (self.after_edge + near, self.after_edge + far)

    def centre(self, where):
        """Where a byte is, or would be, across."""
        if where in self.spans:
            low, high = self.spans[where]
            return (low + high) / 2
        distance = -where if where < 0 else where - BLOCK_BYTES + 1
        outwards = (distance - 0.5) * NEAR_BYTE_PX if distance <= NEAR_BYTES else log_px(distance)
        return self.side - outwards if where < 0 else self.after_edge + outwards

    def ticks(self):
        """(x, text, anchor) of each label under the axis."""
        marks = [(self.block.x, "start", "middle"), (self.block.x + self.block.width, "end", "middle")]
        for distance in (32, 64, 512, 4096, 1 << 16, 1 << 20):
            text = size_text(distance)
            marks.append((nearest(self.centre(-distance)), "-" + text, "middle"))
            marks.append((nearest(self.centre(BLOCK_BYTES + distance)), "+" + text, "middle"))
        return sorted(marks)


class CountAxis:
    """Across, for time: N = 0, then each power of ten on a log scale."""

    def __init__(self, numbers):
        self.spans = {}
        reach = -CLUSTER_GAP_PX
        for number in sorted(set(numbers) | set(COUNTS)):
            slot = 0 if number == 0 else 1 + math.log10(number)
            left = max(nearest(slot * COUNT_SLOT_PX), reach + CLUSTER_GAP_PX)
            self.spans[number] = (left, left + COUNT_CELL_PX)
            reach = left + COUNT_CELL_PX
        self.width = reach

    def ticks(self):
        return [(nearest((low + high) / 2), count_text(number), "middle")
                for number, (low, high) in sorted(self.spans.items())]


class Band:
    """One row of cells: its label, its top and height, and its cells as
    (key, verdict, x0, x1), by x."""

    def __init__(self, label, kind, top, height, entries):
        self.label = label
        self.kind = kind
        self.top = top
        self.height = height
        self.entries = sorted(entries, key=lambda entry: (entry[2], entry[0]))

    def clear_height(self):
        # What stays clear above the letters' cap height.
        return self.height - 4 - 9

    def baseline(self):
        return self.top + self.height - 4

    def cells(self, left):
        for key, verdict, low, high in self.entries:
            rect = Rect(left + low, self.top, high - low, self.height)
            yield Cell(self.kind, key, verdict, rect, Rect(rect.x, rect.y, rect.width, self.clear_height()))

    def runs(self, left):
        """Touching cells of one verdict, as (verdict, x0, x1)."""
        found = []
        for _, verdict, low, high in self.entries:
            if found and found[-1][0] is verdict and found[-1][2] == left + low:
                found[-1][2] = left + high
            else:
                found.append([verdict, left + low, left + high])
        return [tuple(run) for run in found]

    def letters(self, left):
        placed = []
        for verdict, low, high in self.runs(left):
            if high - low >= LETTER_MIN_PX:
                middle = (low + high) // 2
                placed.append(Letter(verdict, Rect(middle - 4, self.baseline() - 9, 8, 10)))
        return placed


def byte_entries(entries, axis, kind):
    found = []
    for key, entry in entries.items():
        low, high = axis.spans[position(key)]
        found.append((key, verdict_of(entry, "{} {}".format(kind, key)), low, high))
    return found


def count_entries(entries, axis):
    found = []
    for key, entry in entries.items():
        low, high = axis.spans[count(key)]
        found.append((key, verdict_of(entry, "reuse {}".format(key)), low, high))
    return found


class Picture:
    """The layout of one picture: its bands stacked, the byte axis under the
    byte bands, the time axis under the time band, the legend under all."""

    def __init__(self, title, label_width):
        self.title = title
        self.left = MARGIN_PX + label_width + LABEL_GAP_PX
        self.y = MARGIN_PX + TITLE_SIZE
        self.byte_axis = None
        self.byte_bands = []
        self.count_axis = None
        self.count_band = None
        self.notes = []
        self.caption = ""

    def plot_width(self):
        widths = [axis.width for axis in (self.byte_axis, self.count_axis) if axis]
        return max(widths)

    def width(self):
        return self.left + self.plot_width() + MARGIN_PX

    def add_byte_bands(self, axis, bands, height):
        """bands: (label, kind, entries) each, top to bottom."""
        self.byte_axis = axis
        self.y += 8 + TEXT_SIZE  # the block's label
        for label, kind, entries in bands:
            self.byte_bands.append(Band(label, kind, self.y, height, entries))
            self.y += height + BAND_GAP_PX
        self.y += 6 + AXIS_SIZE + 4 + AXIS_SIZE + 8  # ticks, their labels, the sides' names

    def add_count_band(self, axis, label, entries, height):
        self.count_axis = axis
        self.y += 8
        self.count_band = Band(label, "reuse", self.y, height, entries)
        self.y += height + 6 + AXIS_SIZE + 4 + AXIS_SIZE + 8

    def block_frames(self):
        """The block's frame, and the inside it leaves, across the byte bands."""
        if not self.byte_bands:
            return None
        top = self.byte_bands[0].top - FRAME_PX
        bottom = self.byte_bands[-1].top + self.byte_bands[-1].height + FRAME_PX
        block = self.byte_axis.block
        frame = Rect(self.left + block.x - FRAME_PX, top, block.width + 2 * FRAME_PX, bottom - top)
        inside = Rect(frame.x + FRAME_PX, top + FRAME_PX, block.width, bottom - top - 2 * FRAME_PX)
        return frame, inside

    def bands(self):
        return self.byte_bands + ([self.count_band] if self.count_band else [])

    def cells(self):
        return [cell for band in self.bands() for cell in band.cells(self.left)]

    def letters(self):
        return [letter for band in self.bands() for letter in band.letters(self.left)]

    def legend(self):
        """{verdict: swatch Rect} and the top of what follows, laid out in
        lines as wide as the picture."""
        swatches = collections.OrderedDict()
        x = MARGIN_PX
        y = self.y + 4
        room = self.width() - MARGIN_PX
        for verdict in verdicts.VERDICTS:
            wide = SWATCH_PX + 6 + text_width(verdict.word, TEXT_SIZE) + 18
            if x + wide > room and swatches:
                x = MARGIN_PX
                y += SWATCH_PX + 8
            swatches[verdict] = Rect(x, y, SWATCH_PX, SWATCH_PX)
            x += wide
        return swatches, y + SWATCH_PX + 8

    def text_lines(self):
        """The notes and the caption, wrapped to the picture's width: none
        of it is cut, as the caption names what was measured where."""
        room = int((self.width() - 2 * MARGIN_PX) / (TEXT_SIZE * 0.62))
        return [line for text in self.notes + ([self.caption] if self.caption else [])
                for line in textwrap.wrap(text, room, break_long_words=False, break_on_hyphens=False)]

    def height(self):
        _, after = self.legend()
        return after + len(self.text_lines()) * (TEXT_SIZE + 6) + MARGIN_PX

    def draw(self):
        canvas = Canvas()
        width = self.width()
        canvas.text(MARGIN_PX, MARGIN_PX + TITLE_SIZE - 2, clipped(self.title, TITLE_SIZE, width - 2 * MARGIN_PX),
                    size=TITLE_SIZE, bold=True)
        if self.byte_bands:
            self.draw_block(canvas)
        for band in self.bands():
            self.draw_band(canvas, band)
        if self.byte_bands:
            band = self.byte_bands[-1]
            # Below the block's frame, which the start and end ticks would cut into.
            self.draw_axis(canvas, self.byte_axis.ticks(), band.top + band.height + FRAME_PX)
            bottom = band.top + band.height + 6 + AXIS_SIZE + 4 + AXIS_SIZE
            canvas.text(self.left, bottom, "\u2190 before the block", size=AXIS_SIZE)
            canvas.text(self.left + self.byte_axis.width, bottom, "after the block \u2192", size=AXIS_SIZE,
                        anchor="end")
        if self.count_band:
            band = self.count_band
            self.draw_axis(canvas, self.count_axis.ticks(), band.top + band.height)
            canvas.text(self.left, band.top + band.height + 6 + AXIS_SIZE + 4 + AXIS_SIZE,
                        "N same-size allocations after the release, then a read of the released block;"
                        " it stops at the first silent N (empty boxes: not run)", size=AXIS_SIZE)
        draw_legend(canvas, self)
        return canvas.document(width, self.height(), self.title)

    def draw_block(self, canvas):
        frame, inside = self.block_frames()
        canvas.rect(frame, BLOCK_FRAME)
        canvas.rect(inside, BLOCK_INSIDE)
        canvas.text(frame.x + frame.width // 2, frame.y - 4, "block, {} bytes".format(BLOCK_BYTES), anchor="middle")

    def draw_band(self, canvas, band):
        canvas.text(self.left - LABEL_GAP_PX, band.top + band.height // 2 + 4, band.label, anchor="end")
        if band is self.count_band:
            # Every count has its box; a count the map does not have was not run.
            for number, (low, high) in sorted(self.count_axis.spans.items()):
                box = Rect(self.left + low, band.top, high - low, band.height)
                canvas.rect(box, FAINT)
                canvas.rect(Rect(box.x + 1, box.y + 1, box.width - 2, box.height - 2), BACKGROUND)
        for verdict, low, high in band.runs(self.left):
            canvas.rect(Rect(low, band.top, high - low, band.height), verdict.colour)
        for letter in band.letters(self.left):
            canvas.text(letter.box.x + letter.box.width // 2, band.baseline(), letter.verdict.letter,
                        size=LETTER_SIZE, anchor="middle", fill=letter_ink(letter.verdict.colour), bold=True)

    def draw_axis(self, canvas, ticks, top):
        for x, text, anchor in ticks:
            canvas.rect(Rect(self.left + x, top, 1, 4), INK)
            canvas.text(self.left + x, top + 6 + AXIS_SIZE, text, size=AXIS_SIZE, anchor=anchor)


def clipped(text, size, room):
    if text_width(text, size) <= room:
        return text
    keep = max(1, int(room / (size * 0.62)) - 1)
    return text[:keep] + "\u2026"


NOTE = ("One cell a byte: each of the {} bytes either side of the block, then each power of two and the bytes"
        " either side of it, on a log scale.".format(NEAR_BYTES))


def single(document):
    """The layout of one map's picture."""
    kinds = byte_kinds(document)
    maps = document.get("map", {})
    axis = ByteAxis(position(key) for kind in kinds for key in maps[kind])
    labels = kinds + (["reuse"] if "reuse" in maps else [])
    picture = Picture("Where it stops: " + checker_text(document),
                      max([text_width(label, TEXT_SIZE) for label in labels] or [0]))
    picture.add_byte_bands(axis, [(kind, kind, byte_entries(maps[kind], axis, kind)) for kind in kinds], 24)
    if "reuse" in maps:
        counts = CountAxis(count(key) for key in maps["reuse"])
        picture.add_count_band(counts, "reuse", count_entries(maps["reuse"], counts), 24)
    picture.notes.append(NOTE)
    if "depth" in maps:
        # Under the grid, in words: the depth is one number, not a band.
        picture.notes.insert(0, depth_line(document))
    return picture


def depth_line(document):
    """The map's sentence on a stale pointer, from its JSON: the reuse series
    and the depth, as the text map says it."""
    measured = map_json.measured_from(document)
    return "Stale pointers: " + map_words.stale_sentence(
        map_words.reuse_series(measured), map_words.the_depth(measured, map_json.depths_from(document)))


def rows_layout(rows, kind, title, caption="", lines=()):
    rows = list(rows)
    maps = [document.get("map", {}).get(kind, {}) for _, document in rows]
    axis = ByteAxis(position(key) for entries in maps for key in entries)
    picture = Picture(title, max([text_width(name, TEXT_SIZE) for name, _ in rows] or [0]))
    picture.add_byte_bands(axis, [(name, kind, byte_entries(entries, axis, kind))
                                  for (name, _), entries in zip(rows, maps)], 20)
    picture.notes.append(NOTE)
    picture.notes += list(lines)
    picture.caption = caption
    return picture


def svg(document):
    """One map (heapmark-check --map --format json) as an SVG picture; a
    --sizes map as sizes_svg draws it."""
    if map_json.sized(document):
        return sizes_svg(document)
    return single(document).draw()


def sheet(rows, kind, title, caption="", lines=()):
    """One access kind of many maps: rows are (name, document) pairs, drawn
    top to bottom in their order; caption says when and where they were
    measured; lines, each a paragraph under the bands, speak for the rows
    that have no band."""
    return rows_layout(rows, kind, title, caption, lines).draw()


def cells(document):
    """Each cell of svg(document) where it is drawn: Cell tuples."""
    return single(document).cells()


def sheet_cells(rows, kind, title, caption="", lines=()):
    return rows_layout(rows, kind, title, caption, lines).cells()


def letters(document):
    """Where svg(document) sets a verdict's letter: Letter tuples."""
    return single(document).letters()


def legend_swatches(document):
    """{verdict: Rect} of svg(document)'s legend."""
    return single(document).legend()[0]


def block_frames(document):
    """The block's frame in svg(document), and the inside it leaves."""
    return single(document).block_frames()
