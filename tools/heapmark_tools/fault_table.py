#!/usr/bin/env python3
"""Prints the table of the program's faults (kit/faults.py): its weakness
class (a CWE id), what its edit does, and its clean twin, the build its runs
are compared with.

  fault_table.py                  the table, as Markdown
  fault_table.py --check FILE...  exit 1 (with a diff) where a FILE's copy,
                                  between its marker comments, differs
  fault_table.py --write FILE...  rewrite those copies
"""

import sys

import faults
from heapmark_tools import generated_blocks

MARKERS = generated_blocks.markers("fault table", "fault_table", "kit/faults.py")


def render():
    lines = ["| fault | weakness | its edit of main.cpp | its clean twin |", "|---|---|---|---|"]
    for fault in faults.FAULTS:
        twin = "the clean program: " if fault.twin.edits is faults.CLEAN else "`intact/{}`: ".format(fault.id)
        lines.append("| `{}` | {} | {} | {}{} |".format(fault.id, fault.cwe, fault.what, twin, fault.twin.why))
    return "\n".join(lines) + "\n"


def main(argv):
    args = argv[1:]
    if not args:
        sys.stdout.write(render())
        return 0
    if args[0] in ("--check", "--write") and len(args) > 1:
        return generated_blocks.check_or_write(args[0], args[1:], [("fault table", MARKERS, render)],
                                               "fault_table.py")
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
