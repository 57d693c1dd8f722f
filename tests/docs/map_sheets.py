#!/usr/bin/env python3
"""Draws the docs' pictures of where each checker stops, from the maps
measured with `heapmark-check --map` and kept in docs/maps.json: one sheet
for writes (docs/map-write.svg) and one for reads (docs/map-read.svg), a
band per checker, drawn by kit/heapmark_check/picture.py.

  map_sheets.py --write   draw them again from the data
  map_sheets.py --check   exit 1 (naming the command that fixes it) where a
                          picture differs from what the data draws; exit 77
                          (skipped) where there is no data and no picture yet
  --data FILE             the measurements (default: docs/maps.json)
  --out DIR               where the pictures go (default: docs/)

The data:
  {"measured": "YYYY-MM-DD", "machine": "...", "versions": {"tool": "version", ...},
   "rows": {"<case name>": <one heapmark-check --map --format json document>, ...}}
The rows are drawn in the order of their names.
"""

import argparse
import datetime
import json
import pathlib
import sys

sys.dont_write_bytecode = True
ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "kit"))
from heapmark_check import picture  # noqa: E402

SHEETS = (("write", "map-write.svg", "writes"), ("read", "map-read.svg", "reads"))


class BadData(Exception):
    pass


def load(path):
    try:
        data = json.loads(path.read_text())
    except ValueError as error:
        raise BadData("{}: not JSON: {}".format(path, error)) from None
    for field, kind in (("measured", str), ("machine", str), ("versions", dict), ("rows", dict)):
        if not isinstance(data.get(field), kind) or not data[field]:
            raise BadData("{}: `{}` is missing or empty".format(path, field))
    try:
        datetime.date.fromisoformat(data["measured"])
    except ValueError:
        raise BadData("{}: `measured` is {!r}, not a date YYYY-MM-DD".format(path, data["measured"])) from None
    return data


def caption(data):
    versions = "; ".join("{}: {}".format(tool, data["versions"][tool]) for tool in sorted(data["versions"]))
    return "Measured {} on {}. Versions: {}.".format(data["measured"], data["machine"], versions)


def drawn(data):
    """{file name: SVG text} of the sheets the data draws."""
    rows = sorted(data["rows"].items())
    pictures = {}
    for kind, name, plural in SHEETS:
        title = "Where each checker stops: {} around heapmark's {}-byte block".format(plural, picture.BLOCK_BYTES)
        try:
            pictures[name] = picture.sheet(rows, kind, title, caption(data))
        except ValueError as error:
            raise BadData("{} sheet: {}".format(kind, error)) from None
    return pictures


def main(argv):
    parser = argparse.ArgumentParser(description="Draws the docs' map pictures from docs/maps.json.")
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--write", action="store_true")
    mode.add_argument("--check", action="store_true")
    parser.add_argument("--data", type=pathlib.Path, default=ROOT / "docs" / "maps.json")
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "docs")
    options = parser.parse_args(argv)
    targets = [options.out / name for _, name, _ in SHEETS]
    command = "python3 tests/docs/map_sheets.py --write"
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
        pictures = drawn(load(options.data))
    except BadData as error:
        print(error)
        return 1
    status = 0
    for path in targets:
        wanted = pictures[path.name]
        if options.write:
            path.write_text(wanted)
            print("wrote {}".format(path))
        elif not path.exists():
            print("{}: missing; draw it from {} with:\n  {}".format(path, options.data, command))
            status = 1
        elif path.read_text() != wanted:
            print("{}: differs from what {} draws; draw it again with:\n  {}".format(path, options.data, command))
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
