#!/usr/bin/env python3
"""Prints the table of each checker's depth that README.md keeps between
marker comments, from the dated measurement in docs/depths.json
(tools/run checker_maps --depths): for every checker case, after how many
same-size releases the allocator hands a released 128-byte block's address
back, in releases and bytes, and what a read through the stale pointer gets
then; a case not measured on that machine, why.

  depth_table.py                    print the table
  depth_table.py --check FILE...    exit 1, with a diff, where a copy differs
  depth_table.py --write FILE...    rewrite the copies
  --data FILE                       the measurement (default docs/depths.json)

Every run of every round of a row counts: where they all told one number,
the table gives it; where they differ (a randomised allocator), their least
and most.
"""

import argparse
import json
import pathlib
import sys

from heapmark_tools import cases as checker_cases
from heapmark_tools import generated_blocks, provenance

ROOT = pathlib.Path(__file__).resolve().parents[2]
MARKERS = generated_blocks.markers("checker depths", "depth_table", "docs/depths.json")
BLOCK = 128
DATA = ROOT / "docs" / "depths.json"
MEASURE = "tools/run checker_maps --depths --case {} --write docs/depths.json"


def number(value):
    return "{:,}".format(value)


def row_cells(row, limit):
    """(releases, bytes, what the read gets) of a measured row."""
    told = [value for depth in row["rounds"] for value in depth.get("each", [])]
    back = [value for value in told if isinstance(value, int)]
    held = [value for value in told if isinstance(value, str) and value.startswith(">")]
    verdicts = sorted({depth["verdict"] for depth in row["rounds"]})
    if not back and not held:
        # No run wrote its count: what the checker's runs came to says why.
        says = row["rounds"][0].get("says", "")
        return "no count told", "", " / ".join(verdicts) + (": " + says if says else "")
    if back:
        least, most = min(back), max(back)
        releases = number(least) if least == most else "{} to {}".format(number(least), number(most))
        size = number(least * BLOCK) if least == most else "{} to {}".format(
            number(least * BLOCK), number(most * BLOCK))
        if held:
            releases += " (in {} of {} runs not within {})".format(len(held), len(told), number(limit))
        return releases, size, " / ".join(verdicts)
    return "not within {}".format(number(limit)), "more than {}".format(number(limit * BLOCK)), \
        "no read: the address never came back"


def render(data):
    limit = data["limit"]
    rounds = max((len(row.get("rounds", [])) for row in data["rows"].values()), default=0)
    lines = ["Measured {}: {} rounds of `tools/run checker_maps --depths`, {} runs each, every run's count"
             " below (each row's versions in `docs/depths.json`).".format(
                 provenance.measured_on(data["rows"]), rounds, data["runs"]), "",
             "| checker case | same-size releases until the address is back | bytes | a read through the stale"
             " pointer then |", "|---|---:|---:|---|"]
    missing = []
    for name, row in sorted(data["rows"].items()):
        if "not_measured" in row:
            missing.append("`{}`: {}".format(name, row["not_measured"]))
            continue
        lines.append("| `{}` | {} | {} | {} |".format(name, *row_cells(row, limit)))
    if missing:
        lines += ["", "Not measured:", ""] + ["- {}".format(line.replace("\n", " ")) for line in missing]
    return "\n".join(lines) + "\n"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=pathlib.Path, default=DATA)
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--check", nargs="+", metavar="FILE")
    mode.add_argument("--write", nargs="+", metavar="FILE")
    parser.add_argument("--every-case", action="store_true",
                        help="a case with a fault command but no row fails (the default with docs/depths.json)")
    options = parser.parse_args(argv[1:])
    try:
        data = json.loads(options.data.read_text())
    except (OSError, ValueError) as error:
        print("{}: {}".format(options.data, error))
        return 1
    missing = [name for name in checker_cases.cases_with_fault_command() if name not in data.get("rows", {})]
    if (options.every_case or options.data.resolve() == DATA) and missing:
        # A case's depth is measured, or its row says why not: none goes
        # without a word.
        print("{}: no depth for the checker case{} {}, and no row saying why; measure {} with:\n  {}".format(
            options.data, "" if len(missing) == 1 else "s", ", ".join(missing), "it" if len(missing) == 1 else "them",
            MEASURE.format(",".join(missing))))
        return 1
    if not (options.check or options.write):
        sys.stdout.write(render(data))
        return 0
    block = ("table of checker depths", MARKERS, lambda: render(data))
    return generated_blocks.check_or_write("--check" if options.check else "--write", options.check or options.write,
                                           [block], "depth_table.py")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
