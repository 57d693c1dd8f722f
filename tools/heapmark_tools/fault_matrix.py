#!/usr/bin/env python3
"""Prints the fault matrix: each checker case's declared verdict on each of
the program's faults (kit/faults.py), read from the `# VERDICT:` lines of
tests/checkers/*.test (tools/heapmark_tools/verdicts.py says what they mean). The tests
check every verdict against the checker's real output on each build, so the
matrix needs no build: it is what CI holds the checkers to.

Where heapmark-check's generic verdict differs from the declared one (the
case's `# GENERIC:` lines), the cell holds it too, as "generic": {"verdict",
"why"}, and the Markdown marks it; a case whose fault command heapmark-check
cannot run has "generic-none": why.

  fault_matrix.py                      the full matrix, as Markdown
  fault_matrix.py --format json        the same for programs:
      {"<checker>": {"<fault>": {"<runtime kind>": {"verdict": ..., "says": ...}}}}
  fault_matrix.py --format compact     the README's narrow form
  fault_matrix.py --format weaknesses  for each weakness class (CWE id) of the
                                       faults, the cases that catch each fault
  fault_matrix.py --check FILE...      exit 1 (with a diff) where a FILE's copy,
                                       between its marker comments, differs
  fault_matrix.py --write FILE...      rewrite those copies

<checker> is the case file's name, <fault> a fault's id, <runtime kind>
`all` where every build agrees, else `shared` or `static` (how the C++
runtime is linked) and `libc++-shared` or `libc++-static` where libc++
differs from libstdc++. A case that runs only in some builds (the sanitizer
presets, say) has the kinds of those builds alone.
"""

import json
import pathlib
import re
import sys
import textwrap

# The modules imported here stay as they are in the source tree: no bytecode beside them.
import faults
from heapmark_tools import generated_blocks, verdicts

ROOT = pathlib.Path(__file__).resolve().parents[2]
CASES = ROOT / "tests" / "checkers"

FULL = generated_blocks.markers("fault matrix", "fault_matrix", "tests/checkers/*.test")
COMPACT = generated_blocks.markers("compact fault matrix", "fault_matrix", "tests/checkers/*.test")
WEAKNESSES = generated_blocks.markers("weakness classes", "fault_matrix", "kit/faults.py and tests/checkers/*.test")

# The mark of a cell where heapmark-check's generic verdict differs.
GENERIC_MARK = "~"

# The matrix's letters and meanings are the verdict table's (heapmark-check's
# package); a case never declares timeout.
VERDICT_TABLE = [v for v in verdicts.verdict_table.VERDICTS if v.word in verdicts.VERDICTS]
SYMBOL = {v.word: v.letter for v in VERDICT_TABLE}
# Where a varying cell's runs include silent ones, it is no check.
NO_CHECK = "?"


def cases():
    """(name, checker, text) of every case that declares verdicts, sorted by name
    with the plain run first."""
    found = []
    for path in sorted(CASES.glob("*.test")):
        text = path.read_text()
        if "# VERDICT:" not in text:
            continue
        checker = re.search(r"^# CHECKER: (.*)$", text, re.MULTILINE)
        found.append((path.stem, checker.group(1).strip() if checker else path.stem, text))
    found.sort(key=lambda case: (case[0] != "plain", case[0]))
    return found


def entry(verdict, generic):
    value = {"verdict": verdict.verdict, "says": verdict.says}
    if verdict.outcomes:
        value["outcomes"] = {outcome: runs for outcome, runs in verdict.outcomes}
        if "silent" in value["outcomes"]:
            # A run the checker misses passes as well as one it catches.
            value["checks"] = False
    # A GENERIC line that says the declared verdict only keeps a line for
    # all kinds from this one: no difference to show.
    if generic is not None and generic.verdicts != [verdict.verdict]:
        value["generic"] = {"verdict": generic.verdict, "why": generic.why}
    return value


def generic_none():
    """{case name: why heapmark-check cannot run its fault command}."""
    return {name: verdicts.parse_generic(text, name)[0] for name, _, text in cases()
            if verdicts.parse_generic(text, name)[0] is not None}


def symbol(value):
    return NO_CHECK if value.get("checks") is False else SYMBOL[value["verdict"]]


def matrix():
    result = {}
    for name, _, text in cases():
        declared = verdicts.parse(text, name)
        _, generic = verdicts.parse_generic(text, name)
        row = {}
        for fault in faults.IDS:
            values = {kind: entry(verdicts.resolve(declared, fault, kind),
                                  verdicts.resolve_generic(generic, fault, kind))
                      for kind in verdicts.KINDS}
            if all(value == values["shared"] for value in values.values()):
                row[fault] = {"all": values["shared"]}
                continue
            cell = {"shared": values["shared"], "static": values["static"]}
            for kind in ("libc++-shared", "libc++-static"):
                if values[kind] != values[kind[len("libc++-"):]]:
                    cell[kind] = values[kind]
            row[fault] = cell
        result[name] = row
    return result


def markdown_text(text):
    """A checker's words as Markdown shows them: as code, so that
    `delete[](void*)` reads as words, not as a link; where they hold code
    spans already, with the brackets around those escaped."""
    if "`" not in text:
        return "`" + text + "`"
    parts = text.split("`")
    for index in range(0, len(parts), 2):
        parts[index] = parts[index].replace("[", "\\[").replace("]", "\\]").replace("*", "\\*")
    return "`".join(parts)


def describe(value):
    text = value["verdict"]
    if "outcomes" in value:
        text += " (" + ", ".join("{} in {}".format(o, n) for o, n in value["outcomes"].items()) + " runs)"
    if value.get("checks") is False:
        text += ", not a check: a silent run passes as well"
    if "generic" in value:
        text += " {} heapmark-check: {} ({})".format(GENERIC_MARK, value["generic"]["verdict"].replace(",", " or "),
                                                     value["generic"]["why"])
    if value["says"]:
        text += ": " + markdown_text(value["says"])
    return text


def full_markdown():
    data = matrix()
    names = {name: checker for name, checker, _ in cases()}
    legend = "Verdicts: " + ", ".join(
        "**{}** ({}{})".format(v.word, v.meaning, "; where some runs are silent, the cell is not a check"
                               if v.word == "varies" else "") for v in VERDICT_TABLE) + "."
    lines = textwrap.wrap(legend, 96) + [
             "Runtime kinds: shared or static C++ runtime, libc++ where it",
             "differs from libstdc++; `all` where every build agrees.",
             "`{}` heapmark-check's generic verdict on the same run, where it differs, and why.".format(GENERIC_MARK),
             ""]
    nones = generic_none()
    for name, row in data.items():
        lines.append("### {} (`{}`)".format(names[name], name))
        lines.append("")
        if name in nones:
            lines.append("heapmark-check cannot run this fault command: {}".format(nones[name]))
            lines.append("")
        for fault in faults.IDS:
            cell = row[fault]
            named = "`{}` ({})".format(fault, faults.BY_ID[fault].cwe)
            if list(cell) == ["all"]:
                lines.append("- {}: {}".format(named, describe(cell["all"])))
            else:
                lines.append("- {}:".format(named))
                for kind, value in cell.items():
                    lines.append("  - {}: {}".format(kind, describe(value)))
        lines.append("")
    return "\n".join(lines)


def compact_markdown():
    data = matrix()
    numbers = [str(index) for index, _ in enumerate(faults.IDS, 1)]
    width = max(len(name) for name in data)
    rows = []
    for name, row in data.items():
        cells = []
        for fault in faults.IDS:
            symbols = []
            for value in row[fault].values():
                if symbol(value) not in symbols:
                    symbols.append(symbol(value))
            cells.append(symbols[0] if len(symbols) == 1 else symbols[0] + "*")
        rows.append((name, cells))
    # Each column as narrow as its number and its cells allow, with a space
    # before it, so that the matrix fits a terminal's 80 columns.
    widths = [max([len(number)] + [len(cells[index]) for _, cells in rows]) + 1
              for index, number in enumerate(numbers)]
    lines = ["```text", " " * width + "".join(n.rjust(w) for n, w in zip(numbers, widths))]
    for name, cells in rows:
        lines.append(name.ljust(width) + "".join(c.rjust(w) for c, w in zip(cells, widths)).rstrip())
    lines.append("```")
    lines.append("")
    legend = "; ".join("{} {}: {}".format(v.letter, v.word, v.meaning) for v in VERDICT_TABLE)
    legend += ("; {} varies, silent in some runs: not a check; `*` the runtime kinds differ (the first one shown"
               " is the shared runtime's). Where heapmark-check's generic verdict differs from a cell, the full"
               " matrix in docs/checkers.md gives it, and why.").format(NO_CHECK)
    lines += textwrap.wrap(legend, 80)
    lines.append("")
    legend = ["{} `{}` ({})".format(number, fault, faults.BY_ID[fault].cwe)
              for number, fault in zip(numbers, faults.IDS)]
    line = "Faults:"
    for index, item in enumerate(legend):
        item += "." if index == len(legend) - 1 else ","
        if len(line) + 1 + len(item) > 78:
            lines.append(line)
            line = item
        else:
            line += " " + item
    lines.append(line)
    return "\n".join(lines)


def cwe_number(cwe):
    return int(cwe.split("-")[1])


def weakness_markdown():
    """For each weakness class, in the order of its number: its faults, and
    for each the cases that catch it (in any build; `*` where only in some
    runtime kinds, or in some runs)."""
    data = matrix()
    classes = {}
    for fault in faults.FAULTS:
        classes.setdefault(fault.cwe, []).append(fault.id)
    lines = ["| weakness | fault | caught by |", "|---|---|---|"]
    for cwe in sorted(classes, key=cwe_number):
        link = "[{}](https://cwe.mitre.org/data/definitions/{}.html)".format(cwe, cwe_number(cwe))
        for index, fault in enumerate(classes[cwe]):
            catching = []
            for name, row in data.items():
                values = list(row[fault].values())
                caught = [value["verdict"] == "caught" or "caught" in value.get("outcomes", {}) for value in values]
                if any(caught):
                    always = all(caught) and all(symbol(value) != NO_CHECK for value in values)
                    catching.append("`{}`{}".format(name, "" if always else "*"))
            lines.append("| {} | `{}` | {} |".format(link if index == 0 else "", fault, ", ".join(catching) or "none"))
    lines.append("")
    lines += textwrap.wrap("A case marked `*` catches the fault only in some runtime kinds, or only in some"
                           " runs; the full matrix above says which.", 96)
    return "\n".join(lines)


def render(kind):
    if kind == "weaknesses":
        return weakness_markdown() + "\n"
    return (full_markdown() if kind == "full" else compact_markdown()) + "\n"


def main(argv):
    args = argv[1:]
    if not args:
        sys.stdout.write(render("full"))
        return 0
    if args[:1] == ["--format"] and len(args) == 2 and args[1] in ("json", "markdown", "compact", "weaknesses"):
        if args[1] == "json":
            json.dump(matrix(), sys.stdout, indent=2)
            sys.stdout.write("\n")
        else:
            sys.stdout.write(render({"markdown": "full"}.get(args[1], args[1])))
        return 0
    if args[0] in ("--check", "--write") and len(args) > 1:
        blocks = [("fault matrix", FULL, lambda: render("full")),
                  ("compact fault matrix", COMPACT, lambda: render("compact")),
                  ("weakness classes", WEAKNESSES, lambda: render("weaknesses"))]
        return generated_blocks.check_or_write(args[0], args[1:], blocks, "fault_matrix.py")
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
