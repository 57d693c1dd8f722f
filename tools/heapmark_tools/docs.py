"""Every document the project generates, checked or written by one command:

  tools/run docs --check [NAME...]     exits 1 where a copy differs from what its source makes
  tools/run docs --write [NAME...]     writes each one again
  tools/run docs --list                the names

NAME is one of the documents below (all of them by default). Each is made
by a generator of its own (tools/run GENERATOR --check or --write does the
same for it alone); the pictures and tables of measurements are drawn from
the committed data, never measured here. The checker cost table and the
README's heapmark-check example are measurements (checker_cost,
readme_example) and are not written here.
"""

import pathlib
import sys

from heapmark_tools import (checker_table, depth_table, fault_matrix, fault_table, map_sheets, presets, report_page,
                            size_sheets)

# name: (the generator, its arguments after --check or --write), in the
# order --write goes: the page of every checker shows the tables and the
# maps' text, so it comes after them.
DOCUMENTS = {
    "presets": (presets.main, [], False),
    "fault-table": (fault_table.main, ["docs/heapmark-check.md"], True),
    "checker-table": (checker_table.main, ["README.md", "docs/checkers.md"], True),
    "fault-matrix": (fault_matrix.main, ["README.md", "docs/checkers.md"], True),
    "depth-table": (depth_table.main, ["README.md"], True),
    "map-sheets": (map_sheets.main, [], False),
    "size-sheets": (size_sheets.main, [], False),
    "report-page": (report_page.main, [], True),
}
ROOT = pathlib.Path(__file__).resolve().parents[2]
# What a generator's --check returns when there is nothing to check yet
# (no measurements): a skip, for CTest.
SKIP = 77


def run(name, mode):
    generator, paths, with_program_name = DOCUMENTS[name]
    arguments = [mode] + [str(ROOT / path) for path in paths]
    # Some generators read sys.argv whole, their own name first.
    return generator(["tools/run " + name] + arguments if with_program_name else arguments)


def main(argv):
    if argv == ["--list"]:
        print("\n".join(DOCUMENTS))
        return 0
    if not argv or argv[0] not in ("--check", "--write"):
        sys.stderr.write(__doc__)
        return 2
    names = argv[1:] or list(DOCUMENTS)
    unknown = [name for name in names if name not in DOCUMENTS]
    if unknown:
        sys.stderr.write("tools/run docs: no document {}; the documents: {}\n".format(
            ", ".join(unknown), ", ".join(DOCUMENTS)))
        return 2
    statuses = [run(name, argv[0]) for name in names]
    if any(status not in (0, SKIP) for status in statuses):
        return 1
    return SKIP if statuses and all(status == SKIP for status in statuses) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
