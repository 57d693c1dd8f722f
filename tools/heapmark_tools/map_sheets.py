#!/usr/bin/env python3
"""Draws the docs' pictures of where each checker stops, from the maps
measured with `heapmark-check --map` and kept in docs/maps.json: one sheet
for writes (docs/map-write.svg) and one for reads (docs/map-read.svg), a
band per checker, drawn by kit/heapmark_check/picture.py.

  map_sheets.py --write   draw them again from the data
  map_sheets.py --check   exit 1 (naming the command that fixes it) where a
                          picture differs from what the data draws; exit 77
                          (skipped) where there is no data and no picture yet

The text map of glibc's malloc checks that docs/heapmark-check.md shows, between
its marker comments, is printed from the same data, and checked or written
with the pictures.
  --data FILE             the measurements (default: docs/maps.json)
  --out DIR               where the pictures go (default: docs/)

The data (tools/heapmark_tools/checker_maps.py measures it):
  {"measured": "YYYY-MM-DD", "machine": "...", "versions": {"tool": "version", ...},
   "rows": {"<case name>": <one heapmark-check --map --format json document>
                           or {"not_measured": "why"}, ...}}
The rows are drawn in the order of their names. A row with no picture has a
line under the sheets instead: one not measured says why, and one whose
checker reacted to no point of the map (heapmark-check's exit 3) gives its
case's reason, the `# MAP-NONE:` lines of tests/checkers/NAME.test. With
docs/maps.json, every checker case with a fault command must have its row.
"""

import argparse
import json
import pathlib
import re
import sys

from heapmark_check import map_json, picture
from heapmark_tools import cases as checker_cases
from heapmark_tools import generated_blocks, provenance

ROOT = pathlib.Path(__file__).resolve().parents[2]


DATA = ROOT / "docs" / "maps.json"
MEASURE = "tools/run checker_maps --case {} --write docs/maps.json"
# heapmark-check --map's status when the checker reacted to no point.
NOT_LOOKING = 3
MAP_NONE = re.compile(r"^# MAP-NONE:\s*(.*?)\s*$", re.MULTILINE)

SHEETS = (("write", "map-write.svg", "writes"), ("read", "map-read.svg", "reads"))
EXAMPLE_ROW = "malloc-check"
EXAMPLE_MARKERS = generated_blocks.markers("map example", "map_sheets", "docs/maps.json")


class BadData(Exception):
    pass


def load(path):
    try:
        data = json.loads(path.read_text())
    except ValueError as error:
        raise BadData("{}: not JSON: {}".format(path, error)) from None
    if not isinstance(data.get("rows"), dict) or not data["rows"]:
        raise BadData("{}: `rows` is missing or empty".format(path))
    for name, row in data["rows"].items():
        try:
            provenance.read(name, row)
        except provenance.Missing as error:
            raise BadData("{}: {}".format(path, error)) from None
    return data


def caption(data):
    """When, on what and with what versions the rows were measured; where
    rows differ in it, which."""
    return provenance.caption(data["rows"])


def no_point_reason(name):
    """The case's own words on why its checker reacts to no point of the map."""
    path = checker_cases.case_path(name)
    reason = " ".join(MAP_NONE.findall(path.read_text())) if path.exists() else ""
    if not reason:
        raise BadData("{}: its checker reacted to no point of the map, and {} gives no reason in a `# MAP-NONE:`"
                      " line".format(name, path.relative_to(ROOT) if path.is_relative_to(ROOT) else path))
    return reason


def drawable(row):
    return "map" in row and row.get("exit") != NOT_LOOKING


def row_lines(data):
    """The sheets' line for each row without a picture, in name order."""
    lines = []
    for name, row in sorted(data["rows"].items()):
        if "not_measured" in row:
            lines.append("{}: not measured: {}.".format(name, row["not_measured"].rstrip(".")))
        elif not drawable(row):
            lines.append("{}: reacted to no point of the map: {}".format(name, no_point_reason(name)))
    return lines


def missing_rows(data):
    """The checker cases with a fault command that the data has no row for."""
    return [name for name in checker_cases.cases_with_fault_command() if name not in data["rows"]]


def drawn(data):
    """{file name: SVG text} of the sheets the data draws."""
    rows = [(name, row) for name, row in sorted(data["rows"].items()) if drawable(row)]
    lines = row_lines(data)
    pictures = {}
    for kind, name, plural in SHEETS:
        title = "Where each checker stops: {} around heapmark's {}-byte block".format(plural, picture.BLOCK_BYTES)
        try:
            pictures[name] = picture.sheet(rows, kind, title, caption(data), lines)
        except ValueError as error:
            raise BadData("{} sheet: {}".format(kind, error)) from None
    return pictures


def example(data, name):
    """The text map of a row as the command prints it (without its last line
    of counts, which holds the seconds), in a fenced block."""
    row = data["rows"][name]
    lines = map_json.document_text(row)
    return "```text\n$ heapmark-check --map -- {}\n{}```\n".format(" ".join(row["checker"]), lines)


def main(argv):
    parser = argparse.ArgumentParser(description="Draws the docs' map pictures from docs/maps.json.")
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--write", action="store_true")
    mode.add_argument("--check", action="store_true")
    parser.add_argument("--data", type=pathlib.Path, default=DATA)
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "docs")
    parser.add_argument("--doc", type=pathlib.Path, default=ROOT / "docs" / "heapmark-check.md",
                        help="the page that shows the text map between its marker comments")
    parser.add_argument("--example-row", default=EXAMPLE_ROW, help="the row the page shows as text")
    options = parser.parse_args(argv)
    targets = [options.out / name for _, name, _ in SHEETS]
    command = "tools/run map_sheets --write"
    if not options.data.exists():
        there = [str(path) for path in targets if path.exists()]
        if there:
            print("{}: no data to draw {} from".format(options.data, " and ".join(there)))
            return 1
        if options.check:
            print("skipped: no measurements yet ({}); the pictures come with them".format(options.data))
            return 77
        print("{}: no such file: nothing to draw".format(options.data))
        return 1
    try:
        data = load(options.data)
        missing = missing_rows(data) if options.data.resolve() == DATA else []
        if missing:
            raise BadData("{}: no row for the checker case{} {}; measure {} with:\n  {}".format(
                options.data, "" if len(missing) == 1 else "s", ", ".join(missing),
                "it" if len(missing) == 1 else "them", MEASURE.format(",".join(missing))))
        pictures = drawn(data)
        if options.example_row not in data["rows"]:
            raise BadData("{}: no row {} for the text map of {}".format(options.data, options.example_row,
                                                                        options.doc))
    except BadData as error:
        print(error)
        return 1
    status = generated_blocks.settle({path: pictures[path.name] for path in targets}, options.write, options.data,
                                     command)
    block = ("text map", EXAMPLE_MARKERS, lambda: example(data, options.example_row))
    return generated_blocks.check_or_write("--write" if options.write else "--check", [options.doc], [block],
                                           "map_sheets", command) or status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
