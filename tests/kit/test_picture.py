"""The picture of a map (kit/heapmark_check/picture.py) and the docs' sheets
drawn with it (tools/heapmark_tools/map_sheets.py), looked at as pictures:
rsvg-convert renders the SVG to PNG, the PNG is decoded here, and the pixels
are read where the picture's own geometry says each cell, the block and the
legend are."""

import itertools
import json
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
import zlib

from heapmark_check import picture, sizes_picture, verdicts

ROOT = pathlib.Path(__file__).resolve().parents[2]

RSVG_CONVERT = shutil.which("rsvg-convert")
TOOLS = ROOT / "tools" / "run"
FIXTURE = ROOT / "tests" / "docs" / "fixtures" / "maps" / "maps.json"
SIZES_FIXTURE = ROOT / "tests" / "docs" / "fixtures" / "sizes" / "sizes.json"


def needs_renderer(test):
    return unittest.skipUnless(RSVG_CONVERT, "missing tool: rsvg-convert (Debian package librsvg2-bin)")(test)


# --- PNG, decoded with the standard library alone ---

class Image:
    def __init__(self, width, height, channels, rows):
        self.width = width
        self.height = height
        self.channels = channels
        self.rows = rows

    def pixel(self, x, y):
        """(red, green, blue, alpha)."""
        at = x * self.channels
        values = tuple(self.rows[y][at:at + self.channels])
        return values if self.channels == 4 else values + (255,)

    def pixels(self, rect):
        for y in range(rect.y, rect.y + rect.height):
            for x in range(rect.x, rect.x + rect.width):
                yield (x, y), self.pixel(x, y)


def paeth(left, up, up_left):
    estimate = left + up - up_left
    to_left, to_up, to_up_left = abs(estimate - left), abs(estimate - up), abs(estimate - up_left)
    if to_left <= to_up and to_left <= to_up_left:
        return left
    return up if to_up <= to_up_left else up_left


def read_png(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at = 8
    compressed = []
    header = None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed.append(body)
        elif kind == b"IEND":
            break
    width, height, depth, colour_type, _, _, interlace = header
    if depth != 8 or colour_type not in (2, 6) or interlace:
        raise ValueError("PNG of depth {}, colour type {}, interlace {}: only 8-bit RGB or RGBA, not interlaced"
                         .format(depth, colour_type, interlace))
    channels = 3 if colour_type == 2 else 4
    stride = width * channels
    raw = zlib.decompress(b"".join(compressed))
    rows = []
    above = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(channels, stride):
                line[i] = (line[i] + line[i - channels]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + above[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                line[i] = (line[i] + (left + above[i]) // 2) & 0xFF
        elif kind == 4:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                up_left = above[i - channels] if i >= channels else 0
                line[i] = (line[i] + paeth(left, above[i], up_left)) & 0xFF
        elif kind != 0:
            raise ValueError("row {}: filter type {}".format(y, kind))
        rows.append(bytes(line))
        above = line
    return Image(width, height, channels, rows)


def render(svg_text):
    with tempfile.TemporaryDirectory(prefix="heapmark-picture.") as scratch:
        path = pathlib.Path(scratch) / "picture.svg"
        path.write_text(svg_text)
        png = subprocess.run([RSVG_CONVERT, "--format", "png", str(path)], stdout=subprocess.PIPE, check=True).stdout
    return read_png(png)


def rgba(colour):
    return tuple(int(colour[at:at + 2], 16) for at in (1, 3, 5)) + (255,)


# --- maps, made up for the tests on the probe grid heapmark-check --map uses ---

def grid():
    """Every byte from 64 before the block to 64 after it, and each power of
    two with its neighbours out to 1 MiB either side."""
    offsets = ["start-{}".format(distance) for distance in range(64, 0, -1)]
    offsets += ["start+{}".format(at) for at in range(picture.BLOCK_BYTES)]
    offsets += ["end+{}".format(distance) for distance in range(64)]
    for power in range(6, 21):
        for distance in ((1 << power) - 1, 1 << power, (1 << power) + 1):
            for offset in ("start-{}".format(distance), "end+{}".format(distance)):
                if offset not in offsets:
                    offsets.append(offset)
    return offsets


def made_up(rule, reuse=("caught", "caught", "silent"), checker=("made-up-checker", "--flag")):
    """A map whose verdict at each byte is rule(kind, position)."""
    maps = {kind: {offset: {"verdict": rule(kind, picture.position(offset)), "says": "", "runs": []}
                   for offset in grid()} for kind in ("write", "read")}
    maps["reuse"] = {str(number): {"verdict": verdict, "says": "", "runs": []}
                     for number, verdict in zip(picture.COUNTS, reuse)}
    return {"checker": list(checker), "schema": 1, "map": maps}


def guarded_after(kind, where):
    """A guard page after the block, nothing before it, and every other
    verdict somewhere, so that each colour is drawn."""
    if 0 <= where < picture.BLOCK_BYTES:
        return "shown" if where in (5, 6, 7) and kind == "read" else "silent"
    if where >= picture.BLOCK_BYTES:
        return "caught" if where < picture.BLOCK_BYTES + 4096 else "silent"
    return {-1: "plain", -2: "varies", -3: "timeout", -4096: "not-run"}.get(where, "silent")


def made_up_sizes(rule, sizes=(1, 13, 4097)):
    """A --sizes map whose verdict at each byte is rule(size, kind, place),
    with a depth at each size."""
    places = ["start-{}".format(d) for d in range(1, 33)] + ["end+{}".format(d) for d in range(32)]
    return {"checker": ["made-up-checker"], "schema": 1, "map": {"sizes": {
        str(size): {"write": {place: {"verdict": rule(size, "write", place), "says": "", "runs": []}
                              for place in places},
                    "read": {place: {"verdict": rule(size, "read", place), "says": "", "runs": []}
                             for place in places},
                    "depth": {"access": "read", "releases": size, "bytes": size * size, "each": [size],
                              "verdict": "silent", "says": "", "runs": [], "sentence": "back after {}".format(size)}}
        for size in sizes}}}


def slack_then_guard(size, kind, place):
    """Unguarded up to the next multiple of 16, then caught; every verdict
    somewhere before the block at 13 bytes."""
    if place.startswith("end+"):
        return "silent" if int(place[4:]) < -size % 16 else "caught"
    if size == 13:
        return {"start-1": "plain", "start-2": "varies", "start-3": "timeout", "start-4": "not-run",
                "start-5": "shown"}.get(place, "silent")
    return "silent"


def changed(document, kind, key, word):
    copy = json.loads(json.dumps(document))
    copy["map"][kind][key]["verdict"] = word
    return copy


class PngDecoderTest(unittest.TestCase):
    def test_each_filter_decodes_to_the_pixels_it_was_written_from(self):
        # Two RGBA pixels a row, each a grey with its alpha the same: the
        # rows as filtered by hand, one filter type each.
        filtered = [
            (0, [10, 15]),
            (4, [246, 100]),  # Paeth: up for the first (10 + 246), left for the second, where left ties up-left
            (1, [30, 20]),  # sub
            (2, [5, 251]),  # up
            (3, [23, 18]),  # average, rounded down: 17 + 23 and 42 + 18
        ]
        raw = b"".join(bytes([kind] + [value for value in values for _ in range(4)]) for kind, values in filtered)

        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, len(filtered), 8, 6, 0, 0, 0))
               + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
        image = read_png(png)
        wanted = [[10, 15], [0, 100], [30, 50], [35, 45], [40, 60]]
        self.assertEqual([[image.pixel(x, y) for x in range(2)] for y in range(len(filtered))],
                         [[(value,) * 4 for value in row] for row in wanted])


class PictureLayoutTest(unittest.TestCase):
    """Where the picture puts things, read from its geometry and its SVG."""

    def test_every_probe_has_a_cell_of_its_own(self):
        document = made_up(guarded_after)
        by_band = {}
        for cell in picture.cells(document):
            by_band.setdefault(cell.band, []).append(cell)
        self.assertEqual(sorted(by_band), ["read", "reuse", "write"])
        for kind in ("write", "read"):
            cells = by_band[kind]
            self.assertEqual(sorted(cell.key for cell in cells), sorted(grid()))
            # Left to right in the order of the bytes, and never on top of each other.
            in_order = sorted(cells, key=lambda cell: picture.position(cell.key))
            for before, after in zip(in_order, in_order[1:]):
                self.assertLessEqual(before.rect.x + before.rect.width, after.rect.x, (before.key, after.key))
            for cell in cells:
                self.assertGreaterEqual(cell.rect.width, 1, cell.key)
                self.assertEqual(cell.verdict.word, document["map"][kind][cell.key]["verdict"])
        self.assertEqual(sorted(cell.key for cell in by_band["reuse"]), ["0", "1", "1000"])

    def test_the_depth_is_a_line_under_the_grid(self):
        # Not a band: one sentence, the text map's, and no cell of its own.
        document = made_up(guarded_after, reuse=("caught", "caught", "caught"))
        plain_svg = picture.svg(document)
        document["map"]["depth"] = {"access": "read", "releases": 156251, "bytes": 20000128, "each": [156251],
                                    "verdict": "silent", "says": "", "runs": []}
        drawn = picture.svg(document)
        self.assertNotIn("Stale pointers", plain_svg)
        text = " ".join(element.text or "" for element in ElementTree.fromstring(drawn).iter()
                        if element.tag.endswith("text"))
        self.assertIn("Stale pointers: a stale pointer is caught while its block is free (read after 0, 1 and 1000"
                      " same-size releases); after 156251 same-size releases (20000128 bytes) the allocator hands"
                      " the address back, and a read through the stale pointer is silent", text)
        self.assertEqual({cell.band for cell in picture.cells(document)}, {"write", "read", "reuse"})
        self.assertEqual(picture.cells(document), picture.cells(made_up(guarded_after, ("caught",) * 3)))
        document["map"]["depth"] = {"access": "read", "limit": 4000000, "each": [">4000000"], "verdict": "silent",
                                    "says": "", "runs": []}
        self.assertIn("did not hand the address back within 4000000 same-size releases",
                      " ".join(element.text or "" for element in
                               ElementTree.fromstring(picture.svg(document)).iter()))

    def test_sizes_are_rows_and_bytes_columns_with_the_depth_beside(self):
        document = made_up_sizes(slack_then_guard)
        cells = sizes_picture.sizes_cells(document)
        self.assertEqual({cell.band for cell in cells}, {"write", "read"})
        for kind in ("write", "read"):
            rows = {}
            for cell in (cell for cell in cells if cell.band == kind):
                place, _, size = cell.key.partition("@")
                rows.setdefault(int(size), {})[place] = cell
                self.assertEqual(cell.verdict.word, document["map"]["sizes"][size][kind][place]["verdict"])
            self.assertEqual(sorted(rows), [1, 13, 4097])
            # A row a size, top to bottom in ascending order; in each, one
            # column a byte, start-32 on the left, end+31 on the right, and
            # the same column for a place at every size.
            tops = [{cell.rect.y for cell in row.values()} for _, row in sorted(rows.items())]
            self.assertEqual([len(top) for top in tops], [1, 1, 1])
            self.assertLess(min(tops[0]), min(tops[1]))
            self.assertLess(min(tops[1]), min(tops[2]))
            for row in rows.values():
                order = ["start-{}".format(d) for d in range(32, 0, -1)] + ["end+{}".format(d) for d in range(32)]
                xs = [row[place].rect.x for place in order]
                self.assertEqual(xs, sorted(xs))
                self.assertEqual(len(set(xs)), 64)
                self.assertEqual(xs, [rows[1][place].rect.x for place in order])
            # The block between the two sides.
            self.assertGreater(rows[13]["end+0"].rect.x - rows[13]["start-1"].rect.x, sizes_picture.SIZE_CELL_PX)
        text = " ".join(element.text or "" for element in ElementTree.fromstring(picture.svg(document)).iter())
        self.assertIn("back after 13 releases (169 bytes): read silent", text)
        self.assertIn("4097 B", text)

    def test_axis_is_log_beyond_the_near_bytes_and_symmetric_about_the_block(self):
        cells = {cell.key: cell.rect for cell in picture.cells(made_up(guarded_after)) if cell.band == "write"}

        def middle(key):
            return cells[key].x + cells[key].width / 2

        block_middle = (middle("start+0") + middle("start+127")) / 2
        for power in range(7, 21):
            distance = 1 << power
            # Each power of two one octave further out than the last.
            if power > 7:
                self.assertAlmostEqual(middle("end+{}".format(distance)) - middle("end+{}".format(distance >> 1)),
                                       picture.OCTAVE_PX, delta=1.01, msg=distance)
                self.assertAlmostEqual(middle("start-{}".format(distance >> 1)) - middle("start-{}".format(distance)),
                                       picture.OCTAVE_PX, delta=1.01, msg=distance)
            # As far out on one side as on the other.
            self.assertAlmostEqual(block_middle - middle("start-{}".format(distance)),
                                   middle("end+{}".format(distance)) - block_middle, delta=2, msg=distance)
        near = [cells["start-{}".format(distance)].width for distance in range(1, 65)]
        near += [cells["end+{}".format(distance)].width for distance in range(64)]
        self.assertEqual(set(near), {picture.NEAR_BYTE_PX})

    def test_same_bytes_whatever_order_the_map_came_in(self):
        document = made_up(guarded_after)
        backwards = json.loads(json.dumps(document))
        backwards["map"] = {kind: dict(reversed(list(entries.items())))
                            for kind, entries in reversed(list(backwards["map"].items()))}
        self.assertEqual(picture.svg(document), picture.svg(backwards))
        rows = [("one", document), ("two", made_up(lambda kind, where: "caught"))]
        self.assertEqual(picture.sheet(rows, "write", "title", "caption"),
                         picture.sheet([("one", backwards), rows[1]], "write", "title", "caption"))

    def test_names_and_commands_are_escaped(self):
        document = made_up(guarded_after, checker=("sh", "-c", "exec \"$0\" 2>&1 <x>"))
        root = ElementTree.fromstring(picture.svg(document))
        namespace = "{http://www.w3.org/2000/svg}"
        self.assertEqual(root.find(namespace + "title").text, "Where it stops: sh -c exec \"$0\" 2>&1 <x>")
        sheet = ElementTree.fromstring(picture.sheet([("a&b<c>", document)], "read", "t & t", "measured <now>"))
        texts = [element.text for element in sheet.iter(namespace + "text")]
        self.assertIn("a&b<c>", texts)
        self.assertIn("measured <now>", texts)

    def test_a_map_it_cannot_read_is_named(self):
        cases = [
            ("write", "middle+3", {"verdict": "caught"}, "middle+3"),
            ("read", "end+1", {"verdict": "maybe"}, "maybe"),
            ("read", "end+2", {"says": "no verdict"}, "read end+2"),
            ("reuse", "ten", {"verdict": "caught"}, "ten"),
        ]
        for kind, key, entry, named in cases:
            with self.subTest(key=key):
                document = made_up(guarded_after)
                document["map"][kind][key] = entry
                with self.assertRaises(ValueError) as raised:
                    picture.svg(document)
                self.assertIn(named, str(raised.exception))


# Machado, Oliveira and Fernandes' simulation of each kind of dichromacy
# (severity 1), on linear RGB.
DICHROMACY = {
    "protanopia": ((0.152286, 1.052583, -0.204868), (0.114503, 0.786281, 0.099216), (-0.003882, -0.048116, 1.051998)),
    "deuteranopia": ((0.367322, 0.860646, -0.227968), (0.280085, 0.672501, 0.047413), (-0.011820, 0.042940, 0.968881)),
    "tritanopia": ((1.255528, -0.076749, -0.178779), (-0.078411, 0.930809, 0.147602), (0.004733, 0.691367, 0.303900)),
    "typical vision": ((1, 0, 0), (0, 1, 0), (0, 0, 1)),
}


def seen_with(matrix, colour):
    def linear(part):
        return part / 12.92 if part <= 0.04045 else ((part + 0.055) / 1.055) ** 2.4

    def encoded(part):
        part = min(1.0, max(0.0, part))
        return 255 * (12.92 * part if part <= 0.0031308 else 1.055 * part ** (1 / 2.4) - 0.055)

    red, green, blue, _ = rgba(colour)
    values = [linear(part / 255) for part in (red, green, blue)]
    return [encoded(sum(weight * value for weight, value in zip(row, values))) for row in matrix]


class PicturePaletteTest(unittest.TestCase):
    def test_every_verdict_has_a_colour_others_tell_apart(self):
        for kind, matrix in DICHROMACY.items():
            seen = {verdict: seen_with(matrix, verdict.colour) for verdict in verdicts.VERDICTS}
            for one, other in itertools.combinations(seen, 2):
                apart = sum((a - b) ** 2 for a, b in zip(seen[one], seen[other])) ** 0.5
                # The pair that matters most, at a glance, in any case.
                least = 150 if {one, other} == {verdicts.CAUGHT, verdicts.SILENT} else 40
                self.assertGreater(apart, least, "{} and {} under {}".format(one, other, kind))


@needs_renderer
class PicturePixelsTest(unittest.TestCase):
    """The rendered picture, read where its geometry says things are."""

    @classmethod
    def setUpClass(cls):
        cls.document = made_up(guarded_after)
        cls.image = render(picture.svg(cls.document))
        cls.swatches = picture.legend_swatches(cls.document)

    def legend_colour(self, verdict):
        swatch = self.swatches[verdict]
        return self.image.pixel(swatch.x + 1, swatch.y + 1)

    def test_the_legend_has_every_verdict_in_a_colour_of_its_own(self):
        seen = {verdict: self.legend_colour(verdict) for verdict in verdicts.VERDICTS}
        self.assertEqual(len(set(seen.values())), len(seen), seen)
        for verdict, colour in seen.items():
            self.assertEqual(colour, rgba(verdict.colour), verdict)

    def test_each_cell_is_the_colour_of_its_verdict_in_the_legend(self):
        cells = picture.cells(self.document)
        self.assertEqual({cell.band for cell in cells}, {"write", "read", "reuse"})
        self.assertEqual({cell.verdict for cell in cells}, set(verdicts.VERDICTS))
        for cell in cells:
            wanted = self.legend_colour(cell.verdict)
            for where, colour in self.image.pixels(cell.clear):
                self.assertEqual(colour, wanted, "{} {} at {}".format(cell.band, cell.key, where))

    def test_the_block_is_framed_across_the_byte_bands(self):
        frame, inside = picture.block_frames(self.document)
        frame_colour = rgba(picture.BLOCK_FRAME)
        for x in (frame.x, frame.x + 1, inside.x + inside.width, frame.x + frame.width - 1):
            for y in range(frame.y, frame.y + frame.height):
                self.assertEqual(self.image.pixel(x, y), frame_colour, (x, y))
        for y in (frame.y, frame.y + frame.height - 1):
            for x in range(frame.x, frame.x + frame.width):
                self.assertEqual(self.image.pixel(x, y), frame_colour, (x, y))
        # Between the write and the read band, the block's own colour, not the page's.
        cells = picture.cells(self.document)
        bottom = max(cell.rect.y + cell.rect.height for cell in cells if cell.band == "write")
        top = min(cell.rect.y for cell in cells if cell.band == "read")
        self.assertGreater(top, bottom)
        for y in range(bottom, top):
            self.assertEqual(self.image.pixel(inside.x + inside.width // 2, y), rgba(picture.BLOCK_INSIDE), y)

    def test_letters_are_set_where_they_fit(self):
        letters = picture.letters(self.document)
        # The guarded side, the silent side and the block each carry one.
        self.assertTrue({verdicts.CAUGHT, verdicts.SILENT} <= {letter.verdict for letter in letters})
        for letter in letters:
            background = self.legend_colour(letter.verdict)
            inked = [where for where, colour in self.image.pixels(letter.box) if colour != background]
            self.assertTrue(inked, "no letter {} at {}".format(letter.verdict.letter, letter.box))

    def test_each_sizes_cell_is_the_colour_of_its_verdict(self):
        document = made_up_sizes(slack_then_guard)
        image = render(picture.svg(document))
        swatches = sizes_picture.sizes_legend_swatches(document)
        cells = sizes_picture.sizes_cells(document)
        self.assertEqual({cell.verdict for cell in cells}, set(verdicts.VERDICTS))
        for verdict, swatch in swatches.items():
            self.assertEqual(image.pixel(swatch.x + 1, swatch.y + 1), rgba(verdict.colour), verdict)
        for cell in cells:
            for where, colour in image.pixels(cell.clear):
                self.assertEqual(colour, rgba(cell.verdict.colour), "{} {} at {}".format(
                    cell.band, cell.key, where))

    def test_one_changed_verdict_changes_its_own_cell_and_no_other(self):
        cases = [
            ("write", "start+5", "caught"),  # a byte of the block, a pixel wide
            ("write", "start-1", "caught"),  # the byte before the block
            ("read", "end+63", "silent"),  # the last of the near bytes after it
            ("read", "end+4097", "caught"),  # in a cluster far out
            ("write", "start-1048577", "plain"),  # the farthest
            ("reuse", "1000", "varies"),
        ]
        before = self.image
        cells_before = picture.cells(self.document)
        letters_before = picture.letters(self.document)
        for kind, key, word in cases:
            with self.subTest(kind=kind, key=key):
                document = changed(self.document, kind, key, word)
                after = render(picture.svg(document))
                self.assertEqual(picture.cells(document)[0].rect, cells_before[0].rect)
                cell = next(cell for cell in picture.cells(document) if (cell.band, cell.key) == (kind, key))
                for where, colour in after.pixels(cell.clear):
                    self.assertEqual(colour, rgba(verdicts.named(word).colour), where)
                # Whatever else differs is in this cell, or is a letter of its band moving with it.
                allowed = [cell.rect] + [letter.box for letter in letters_before + picture.letters(document)
                                         if cell.rect.y <= letter.box.y < cell.rect.y + cell.rect.height]
                differing = [(x, y) for y in range(before.height) if before.rows[y] != after.rows[y]
                             for x in range(before.width) if before.pixel(x, y) != after.pixel(x, y)]
                self.assertTrue(differing)
                strays = [(x, y) for x, y in differing
                          if not any(box.x <= x < box.x + box.width and box.y <= y < box.y + box.height
                                     for box in allowed)]
                self.assertEqual(strays, [])
                others = [other for other in cells_before if (other.band, other.key) != (kind, key)]
                for other in others:
                    for (x, y), colour in before.pixels(other.clear):
                        if colour != after.pixel(x, y):
                            self.fail("{} {} changed too".format(other.band, other.key))

    def test_a_sheet_has_a_band_per_row_in_its_colours(self):
        rows = [("guarded-after", self.document),
                ("guarded-before", made_up(lambda kind, where: "caught" if where < 0 else "silent")),
                ("blind", made_up(lambda kind, where: "silent"))]
        image = render(picture.sheet(rows, "read", "Reads", "Measured never, on no machine"))
        cells = picture.sheet_cells(rows, "read", "Reads", "Measured never, on no machine")
        tops = sorted({cell.rect.y for cell in cells})
        self.assertEqual(len(tops), len(rows))
        by_row = dict(zip(tops, rows))
        for cell in cells:
            _, document = by_row[cell.rect.y]
            word = document["map"]["read"][cell.key]["verdict"]
            self.assertEqual(cell.verdict.word, word)
            wanted = rgba(cell.verdict.colour)
            for where, colour in image.pixels(cell.clear):
                self.assertEqual(colour, wanted, "{} {} at {}".format(by_row[cell.rect.y][0], cell.key, where))

    def test_the_block_shows_without_bytes_of_its_own(self):
        document = made_up(guarded_after)
        for kind in ("write", "read"):
            document["map"][kind] = {key: entry for key, entry in document["map"][kind].items()
                                     if not key.startswith("start+")}
        image = render(picture.svg(document))
        _, inside = picture.block_frames(document)
        for where, colour in image.pixels(inside):
            self.assertEqual(colour, rgba(picture.BLOCK_INSIDE), where)


class SizeSheetsTest(unittest.TestCase):
    """tools/heapmark_tools/size_sheets.py as the docs' test runs it, on copies of a
    fixture: a picture a measured row, the page, and what --check notices."""

    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="heapmark-size-sheets."))
        self.data = self.scratch / "sizes.json"
        shutil.copy(SIZES_FIXTURE, self.data)
        self.out = self.scratch / "sizes"
        self.page = self.scratch / "sizes.md"

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def sheets(self, mode):
        result = subprocess.run([sys.executable, str(TOOLS), "size_sheets", mode, "--data", str(self.data), "--out",
                                 str(self.out), "--page", str(self.page)], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, universal_newlines=True)
        return result.returncode, result.stdout

    def change(self, edit):
        data = json.loads(self.data.read_text())
        edit(data["rows"]["fixture-fence"])
        self.data.write_text(json.dumps(data))

    def test_a_picture_a_row_and_the_page(self):
        self.assertEqual(self.sheets("--write")[0], 0)
        self.assertEqual(sorted(path.name for path in self.out.iterdir()), ["fixture-fence.svg"])
        self.assertEqual(self.sheets("--check"), (0, ""))
        svg = (self.out / "fixture-fence.svg").read_text()
        self.assertIn("Where it stops, by block size: env LD_PRELOAD=libefence.so.0", svg)
        page = " ".join(self.page.read_text().split())  # as the page reads, its lines wrapped or not
        self.assertIn("Measured 2000-01-01 on no machine", page)
        self.assertIn("## fixture-elsewhere Not measured: not run on this machine: a fixture's reason. ", page)
        self.assertIn("![Where fixture-fence stops, by block size](sizes/fixture-fence.svg)", page)
        self.assertIn("The second map: the same verdicts at every point.", page)

    def test_check_notices_every_difference(self):
        self.assertEqual(self.sheets("--write")[0], 0)
        # A verdict changed in the data: the picture differs, the page does not.
        self.change(lambda row: row["map"]["sizes"]["13"]["write"]["end+3"].update(verdict="silent"))
        status, said = self.sheets("--check")
        self.assertEqual(status, 1)
        self.assertIn("fixture-fence.svg: differs", said)
        self.assertNotIn("sizes.md", said)
        # A second map that differed: the page names the point and the depth.
        self.sheets("--write")
        self.change(lambda row: row["rounds"][0].update(differs={"write end+0@13": ["silent", "caught"]},
                                                        depth_releases={"13": 5, "128": 0}))
        status, said = self.sheets("--check")
        self.assertEqual((status, "sizes.md: differs" in said), (1, True), said)
        self.sheets("--write")
        self.assertIn("The second map: 1 point differs: write end+0@13. Its depths differ: 13 B: 5 (the first: 0).",
                      " ".join(self.page.read_text().split()))
        # A picture the data no longer draws, left behind.
        (self.out / "gone.svg").write_text("<svg/>")
        status, said = self.sheets("--check")
        self.assertEqual(status, 1)
        self.assertIn("gone.svg: the data draws no such picture", said)
        self.sheets("--write")
        self.assertFalse((self.out / "gone.svg").exists())
        self.assertEqual(self.sheets("--check"), (0, ""))


class MapSheetsTest(unittest.TestCase):
    """tools/heapmark_tools/map_sheets.py as the docs' test runs it, on copies of a
    made-up fixture."""

    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="heapmark-map-sheets."))
        self.data = self.scratch / "maps.json"
        shutil.copy(FIXTURE, self.data)
        self.doc = self.scratch / "page.md"
        self.doc.write_text("Before.\n\n"
                            "<!-- map example: generated by tools/run map_sheets from docs/maps.json -->\n"
                            "<!-- end of map example -->\n\nAfter.\n")

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def sheets(self, mode, data=None):
        result = subprocess.run([sys.executable, str(TOOLS), "map_sheets", mode, "--data", str(data or self.data),
                                 "--out", str(self.scratch), "--doc", str(self.doc),
                                 "--example-row", "fixture-after-guard"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                universal_newlines=True)
        return result.returncode, result.stdout

    def test_checks_what_it_wrote_and_notices_any_difference(self):
        self.assertEqual(self.sheets("--write")[0], 0)
        written = {name: (self.scratch / name).read_text() for name in ("map-write.svg", "map-read.svg")}
        self.assertEqual(self.sheets("--check"), (0, ""))
        self.assertIn("Measured 2000-01-01 on no machine: a made-up fixture", written["map-write.svg"])
        self.assertIn("reads around", written["map-read.svg"])
        # A verdict changed in the data, then a picture edited by hand.
        data = json.loads(self.data.read_text())
        data["rows"]["fixture-after-guard"]["map"]["read"]["end+0"]["verdict"] = "silent"
        self.data.write_text(json.dumps(data))
        status, said = self.sheets("--check")
        self.assertEqual(status, 1)
        self.assertIn("map-read.svg: differs", said)
        self.assertNotIn("map-write.svg", said)
        self.assertIn("page.md: the text map differs", said)
        self.assertIn("tools/run map_sheets --write", said)
        self.sheets("--write")
        (self.scratch / "map-write.svg").write_text(written["map-write.svg"] + "<!-- edited -->\n")
        status, said = self.sheets("--check")
        self.assertEqual(status, 1)
        self.assertIn("map-write.svg: differs", said)

    def test_the_page_shows_the_rows_text_map(self):
        self.assertEqual(self.sheets("--write")[0], 0)
        page = self.doc.read_text()
        self.assertTrue(page.startswith("Before.\n\n<!-- map example"), page)
        self.assertTrue(page.endswith("<!-- end of map example -->\n\nAfter.\n"), page)
        data = json.loads(self.data.read_text())
        self.assertIn("```text\n$ heapmark-check --map -- {}\n".format(
            " ".join(data["rows"]["fixture-after-guard"]["checker"])), page)
        self.assertRegex(page, r"\nread past the end +caught end\+0")
        # A page without the markers has no place for it.
        self.doc.write_text("Nothing here.\n")
        status, said = self.sheets("--check")
        self.assertEqual(status, 1)
        self.assertIn("no text map between the marker comments", said)

    def test_rows_go_in_the_order_of_their_names_whatever_the_file_says(self):
        self.assertEqual(self.sheets("--write")[0], 0)
        data = json.loads(self.data.read_text())
        names = list(data["rows"])
        self.assertEqual(names, sorted(names))
        data["rows"] = dict(reversed(list(data["rows"].items())))
        self.data.write_text(json.dumps(data))
        self.assertEqual(self.sheets("--check"), (0, ""))

    def test_a_row_without_a_band_has_a_line_saying_why(self):
        # A row not measured says why; one whose checker reacted to no point
        # (exit 3) gives its case's `# MAP-NONE:` reason, and no band.
        data = json.loads(self.data.read_text())
        silent = json.loads(json.dumps(data["rows"]["fixture-after-guard"]))
        for points in silent["map"].values():
            for entry in points.values():
                if "verdict" in entry:
                    entry["verdict"] = "silent"
        silent["exit"] = 3
        plain_reason = " ".join(re.findall(r"^# MAP-NONE:\s*(.*?)\s*$", (ROOT / "tests" / "checkers" / "plain.test")
                                           .read_text(), re.MULTILINE))
        self.assertTrue(plain_reason, "the plain case gives no `# MAP-NONE:` reason")
        data["rows"].update({"plain": silent, "fixture-elsewhere": {
            "not_measured": "not run on this machine: arm64", "provenance": silent["provenance"]}})
        self.data.write_text(json.dumps(data))
        self.assertEqual(self.sheets("--write")[0], 0)
        for name in ("map-write.svg", "map-read.svg"):
            texts = [element.text for element in ElementTree.parse(str(self.scratch / name)).iter(
                "{http://www.w3.org/2000/svg}text")]
            lines = " ".join(texts)
            self.assertIn("fixture-elsewhere: not measured: not run on this machine: arm64.", lines)
            self.assertIn("plain: reacted to no point of the map: " + plain_reason, lines)
            # A band is labelled with its row's name: the two have none (the
            # one `plain` is the legend's verdict).
            self.assertIn("fixture-after-guard", texts)
            self.assertEqual(texts.count("plain"), 1)
            self.assertNotIn("fixture-elsewhere", texts)
        # The same rows, with no reason in a case: refused, naming the line.
        data["rows"]["fixture-no-such-case"] = silent
        self.data.write_text(json.dumps(data))
        status, said = self.sheets("--write")
        self.assertEqual(status, 1)
        self.assertIn("fixture-no-such-case: its checker reacted to no point of the map", said)
        self.assertIn("# MAP-NONE:", said)

    def test_no_data_is_a_skip_until_there_is_a_picture(self):
        missing = self.scratch / "none.json"
        self.assertEqual(self.sheets("--check", missing)[0], 77)
        self.assertEqual(self.sheets("--write", missing)[0], 1)
        (self.scratch / "map-write.svg").write_text("<svg/>")
        status, said = self.sheets("--check", missing)
        self.assertEqual(status, 1)
        self.assertIn("no data", said)

    def test_data_without_its_date_machine_or_versions_is_refused(self):
        # Each row says when, on what and with which versions it was measured.
        for field, value in (("measured", "last week"), ("machine", ""), ("versions", {}), ("provenance", None),
                             ("rows", {})):
            with self.subTest(field=field):
                data = json.loads(FIXTURE.read_text())
                if field == "rows":
                    data["rows"] = value
                elif field == "provenance":
                    del data["rows"]["fixture-every-verdict"]["provenance"]
                else:
                    data["rows"]["fixture-every-verdict"]["provenance"][field] = value
                self.data.write_text(json.dumps(data))
                status, said = self.sheets("--write")
                self.assertEqual(status, 1)
                self.assertIn(field, said)
                if field != "rows":
                    self.assertIn("fixture-every-verdict", said)
                self.assertFalse((self.scratch / "map-write.svg").exists())
