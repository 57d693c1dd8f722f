"""A map by block size (heapmark-check --map --sizes) as an SVG picture:
sizes_svg(document), and its cells' and legend's places for a test."""

import collections
import textwrap

from . import map_json, map_points, verdicts
from .canvas import AXIS_SIZE, BLOCK_FRAME, BLOCK_INSIDE, Canvas, Cell, FRAME_PX, LABEL_GAP_PX, LETTER_SIZE, \
    MARGIN_PX, Rect, SWATCH_PX, TEXT_SIZE, TITLE_SIZE, checker_text, draw_legend, letter_ink, text_width, verdict_of

# --- Block sizes (--map --sizes) ------------------------------------------------
#
# One panel per access kind; in each, a row per size, its bytes before the
# block on the left, the block as a narrow frame of one width whatever its
# size, the bytes past it on the right, each byte a cell with its letter;
# the depth in words beside the row.

SIZE_CELL_PX = 12
SIZE_ROW_PX = 18
SIZE_ROW_GAP_PX = 2
SIZE_BLOCK_PX = 44
SIZE_PANEL_GAP_PX = 30
SIZE_DEPTH_GAP_PX = 12
# The strip along a cell's top that its letter never covers.
SIZE_CLEAR_PX = 3
SIZES_NOTE = ("One row per block size, one cell a byte: the {0} bytes before the block and the {0} past its end;"
              " the block itself is drawn one width at every size. Beside each row, the depth: after how many"
              " same-size releases the allocator hands the released address back, and what an access through the"
              " stale pointer then gets.".format(map_points.SIZE_NEAR))


def depth_brief(entry):
    """The depth beside a size's row, from its JSON depth object."""
    if entry is None:
        return ""
    verdict = entry.get("verdict", "")
    if "releases" in entry:
        ranged = "most" in entry
        releases = "{}..{}".format(entry["releases"], entry["most"]) if ranged else str(entry["releases"])
        nbytes = "{}..{}".format(entry["bytes"], entry["most_bytes"]) if ranged else str(entry["bytes"])
        return "back after {} release{} ({} bytes): {} {}".format(
            releases, "" if releases == "1" else "s", nbytes, entry.get("access", "read"), verdict)
    if "limit" in entry:
        return "held back for more than {} releases".format(entry["limit"])
    return "no depth told ({})".format(verdict)


class SizesPicture:
    """The layout of a --sizes map's picture."""

    def __init__(self, document):
        self.document = document
        self.sizes = map_json.sizes_of(document)
        self.kinds = [kind for kind in map_points.ACCESSES if any(entry.get(kind) for _, entry in self.sizes)]
        self.title = "Where it stops, by block size: " + checker_text(document)
        labels = ["{} B".format(size) for size, _ in self.sizes] + self.kinds
        self.left = MARGIN_PX + max([text_width(label, TEXT_SIZE) for label in labels] or [0]) + LABEL_GAP_PX
        self.block_x = self.left + map_points.SIZE_NEAR * SIZE_CELL_PX + FRAME_PX
        self.past_x = self.block_x + SIZE_BLOCK_PX + FRAME_PX
        self.depth_x = self.past_x + map_points.SIZE_NEAR * SIZE_CELL_PX + SIZE_DEPTH_GAP_PX
        self.depths = [depth_brief(entry.get("depth")) for _, entry in self.sizes]
        self.top = MARGIN_PX + TITLE_SIZE + 10

    def width(self):
        room = max([text_width(text, TEXT_SIZE) for text in self.depths] or [0])
        return max(self.depth_x + room + MARGIN_PX, int(text_width(self.title, TITLE_SIZE)) + 2 * MARGIN_PX)

    def panel_height(self):
        return TEXT_SIZE + 6 + len(self.sizes) * (SIZE_ROW_PX + SIZE_ROW_GAP_PX) + 6 + AXIS_SIZE + 4

    def panel_top(self, kind_index):
        return self.top + kind_index * (self.panel_height() + SIZE_PANEL_GAP_PX)

    def row_top(self, kind_index, row):
        return self.panel_top(kind_index) + TEXT_SIZE + 6 + row * (SIZE_ROW_PX + SIZE_ROW_GAP_PX)

    def cell_x(self, place):
        if place.side == "before":
            return self.left + (map_points.SIZE_NEAR - place.distance) * SIZE_CELL_PX
        return self.past_x + place.distance * SIZE_CELL_PX

    def cells(self):
        """Each byte's cell: Cell(band=kind, key=`PLACE@SIZE`), where it is drawn."""
        found = []
        for kind_index, kind in enumerate(self.kinds):
            for row, (size, entry) in enumerate(self.sizes):
                y = self.row_top(kind_index, row)
                for key, point in sorted(entry.get(kind, {}).items()):
                    place = map_points.place(key)
                    if place.side == "inside" or place.distance >= map_points.SIZE_NEAR + (place.side == "before"):
                        continue
                    rect = Rect(self.cell_x(place), y, SIZE_CELL_PX, SIZE_ROW_PX)
                    found.append(Cell(kind, "{}@{}".format(key, size), verdict_of(point, "{} {}".format(kind, key)),
                                      rect, Rect(rect.x, rect.y, rect.width, SIZE_CLEAR_PX)))
        return found

    def legend_top(self):
        return self.panel_top(len(self.kinds)) - SIZE_PANEL_GAP_PX + 14

    def legend(self):
        swatches = collections.OrderedDict()
        x, y = MARGIN_PX, self.legend_top()
        for verdict in verdicts.VERDICTS:
            wide = SWATCH_PX + 6 + text_width(verdict.word, TEXT_SIZE) + 18
            if x + wide > self.width() - MARGIN_PX and swatches:
                x, y = MARGIN_PX, y + SWATCH_PX + 8
            swatches[verdict] = Rect(x, y, SWATCH_PX, SWATCH_PX)
            x += wide
        return swatches, y + SWATCH_PX + 8

    def text_lines(self):
        room = int((self.width() - 2 * MARGIN_PX) / (TEXT_SIZE * 0.62))
        return textwrap.wrap(SIZES_NOTE, room, break_long_words=False, break_on_hyphens=False)

    def height(self):
        _, after = self.legend()
        return after + len(self.text_lines()) * (TEXT_SIZE + 6) + MARGIN_PX

    def draw(self):
        canvas = Canvas()
        canvas.text(MARGIN_PX, MARGIN_PX + TITLE_SIZE - 2, self.title, size=TITLE_SIZE, bold=True)
        for kind_index, kind in enumerate(self.kinds):
            top = self.panel_top(kind_index)
            canvas.text(MARGIN_PX, top + TEXT_SIZE, kind, bold=True)
            canvas.text(self.depth_x, top + TEXT_SIZE, "depth", bold=True)
            rows = len(self.sizes) * (SIZE_ROW_PX + SIZE_ROW_GAP_PX) - SIZE_ROW_GAP_PX
            first = self.row_top(kind_index, 0)
            frame = Rect(self.block_x - FRAME_PX, first - FRAME_PX, SIZE_BLOCK_PX + 2 * FRAME_PX, rows + 2 * FRAME_PX)
            canvas.rect(frame, BLOCK_FRAME)
            canvas.rect(Rect(self.block_x, first, SIZE_BLOCK_PX, rows), BLOCK_INSIDE)
            for row, (size, _) in enumerate(self.sizes):
                y = self.row_top(kind_index, row)
                canvas.text(self.left - LABEL_GAP_PX, y + SIZE_ROW_PX - 5, "{} B".format(size), anchor="end")
                canvas.text(self.block_x + SIZE_BLOCK_PX // 2, y + SIZE_ROW_PX - 5, "block", size=AXIS_SIZE,
                            anchor="middle")
                canvas.text(self.depth_x, y + SIZE_ROW_PX - 5, self.depths[row])
            axis_y = first + rows + FRAME_PX + 4 + AXIS_SIZE
            for x, text, anchor in ((self.left, "start-{}".format(map_points.SIZE_NEAR), "start"),
                                    (self.block_x - FRAME_PX, "start-1", "end"),
                                    (self.past_x, "end+0", "start"),
                                    (self.past_x + map_points.SIZE_NEAR * SIZE_CELL_PX, "end+{}".format(
                                        map_points.SIZE_NEAR - 1), "end")):
                canvas.text(x, axis_y, text, size=AXIS_SIZE, anchor=anchor)
        for cell in self.cells():
            colour = cell.verdict.colour
            canvas.rect(cell.rect, colour)
            canvas.text(cell.rect.x + SIZE_CELL_PX // 2, cell.rect.y + SIZE_ROW_PX - 5, cell.verdict.letter,
                        size=LETTER_SIZE, anchor="middle", fill=letter_ink(colour), bold=True)
        draw_legend(canvas, self)
        return canvas.document(self.width(), self.height(), self.title)


def sizes_svg(document):
    """A --sizes map (heapmark-check --map --sizes --format json) as an SVG picture."""
    return SizesPicture(document).draw()


def sizes_cells(document):
    return SizesPicture(document).cells()


def sizes_legend_swatches(document):
    return SizesPicture(document).legend()[0]
