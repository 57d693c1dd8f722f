#!/usr/bin/env python3
"""Prints the checker reference's table of heap checkers from the case files in
tests/checkers/: one row per case, with its checker, the Debian packages it
was tested with, the command it runs (as a user types it, without the case's
own plumbing: the output captures and the cmp, cat, sed and FileCheck steps),
what it shows for the program's block, and the noise that is not the
program's.

  checker_table.py                  print the table
  checker_table.py --commands       print the narrow form: for each checker
                                    what to look for and the commands, wrapped
                                    at 80 columns (the checker reference's)
  checker_table.py --readme-commands
                                    the same for the checkers of README_CASES
                                    alone (the README's)
  checker_table.py --check FILE...  exit 1 (with a diff) where a FILE's copy
                                    of any of them, between its marker
                                    comments, differs
  checker_table.py --write FILE...  rewrite those copies

A case's metadata lines, each `# KEY: text` (SHOWS and NOISE may take several
lines, PACKAGE one line per package):
  CHECKER  the checker's name
  PACKAGE  a Debian package and the version the case was tested with
  BUILD    the preset whose program the command runs (default: program);
           the commands build it first
  PROGRAM  how a user starts that program, where it is not ./build/BUILD/heapmark
  SHOWS    what the checker shows for the block
  NOISE    what it shows that is not the program's
  LOOK-FOR the one line of its output to look for, for the narrow form
  SETTING  what a setting of its fault command decides (report_page.py's)
"""

import pathlib
import re
import shlex
import sys
import textwrap

# The module it imports stays in the source tree as it is: no bytecode
# written beside it.
from heapmark_tools import generated_blocks

ROOT = pathlib.Path(__file__).resolve().parents[2]
CASES = ROOT / "tests" / "checkers"
TABLE = generated_blocks.markers("checker table", "checker_table", "tests/checkers/*.test")
COMMANDS = generated_blocks.markers("checker commands", "checker_table", "tests/checkers/*.test")
README_COMMANDS = generated_blocks.markers("most-used checker commands", "checker_table", "tests/checkers/*.test")

# The checkers most users run, whose commands the README keeps, in this
# order: the checker reference has every case's.
README_CASES = ("memcheck", "asan", "heaptrack", "massif", "malloc-check")

# Steps of a case that check its results rather than run the checker.
PLUMBING = {"cmp", "cat", "sed", "FileCheck"}
# The checker cases' recorder, before the command whose run it records.
RECORD = "%{record}"
# Substitutions that are empty for the build the reference's commands use.
EMPTY = {"%run", "%{not-if-pool}"}


def metadata(text):
    fields = {}
    for match in re.finditer(r"^# ([A-Z]+(?:-FOR)?): (.*)$", text, re.MULTILINE):
        fields.setdefault(match.group(1), []).append(match.group(2).strip())
    return fields


def user_command(run_line, name, build, program):
    """The RUN line as a user would type it, or None for a plumbing step."""
    run_line = run_line.replace("%run %heapmark", program)
    words = shlex.split(run_line, posix=False)
    words = [w for w in words if w not in EMPTY]
    if not words or words[0] in PLUMBING:
        return None
    kept = []
    skip_next = False
    for word in words:
        if skip_next:
            skip_next = False
        elif word in (">", "2>", "<", RECORD):
            # The recorder (%{record} FILE COMMAND...) only keeps the run
            # for the judges: a user types the command it runs.
            skip_next = True
        elif re.match(r"^(2?>|<)\S", word):
            pass
        else:
            kept.append(word)
    command = " ".join(kept)
    command = command.replace("%heapmark", "./build/{}/heapmark".format(build))
    command = command.replace("%{mtrace-start}", "./build/{}/libheapmark_mtrace_start.so".format(build))
    command = command.replace("%{probe}", "./build/{}/tests/libheapmark_probe.so".format(build))
    command = command.replace("%{scudo}", "$(clang -print-file-name=libclang_rt.scudo-x86_64.so)")
    command = command.replace("%{wine-heap}", "python3 tests/checkers/wine_heap.py")
    command = command.replace("%S", "tests/checkers")
    command = command.replace("%t", "build/" + name)
    if "%" in command:
        raise SystemExit("{}: a substitution the table cannot show: {}".format(name, command))
    return command


def cell(text):
    return text.replace("|", "\\|")


def case(path):
    """A case's sort key, its row of the table, its entry of the narrow form
    and its name."""
    text = path.read_text()
    fields = metadata(text)
    name = path.stem
    for key in ("CHECKER", "PACKAGE", "SHOWS", "NOISE", "LOOK-FOR"):
        if key not in fields:
            raise SystemExit("{}: no `# {}:` line".format(path, key))
    build = fields.get("BUILD", ["program"])[0]
    program = fields.get("PROGRAM", ["%heapmark"])[0]
    commands = [c for c in (user_command(line, name, build, program) for line in fields.get("RUN", [])) if c]
    if build != "program":
        commands.insert(0, "cmake --preset {0} && cmake --build --preset {0}".format(build))
    packages = []
    for entry in fields["PACKAGE"]:
        package, _, version = entry.partition(" ")
        packages.append("`{}` {}".format(package, version).strip())
    sort_key = (build != "program", fields["CHECKER"][0].lower())
    table_row = "| {} | {} | `{}` | {} | {} |".format(
        cell(fields["CHECKER"][0]),
        cell(", ".join(packages)),
        cell(" && ".join(commands)),
        cell(" ".join(fields["SHOWS"])),
        cell(" ".join(fields["NOISE"])),
    )
    entry = textwrap.wrap("{}: look for {}".format(fields["CHECKER"][0], " ".join(fields["LOOK-FOR"])),
                          width=80, initial_indent="# ", subsequent_indent="#   ", break_on_hyphens=False)
    for command in commands:
        entry += wrap(command)
    return sort_key, table_row, entry, name


def wrap(command, width=80):
    """The command as shell lines of at most `width` columns where its words
    allow, continued with a backslash."""
    lines = []
    line = ""
    for word in command.split(" "):
        if line and len(line) + 1 + len(word) + 2 > width:
            lines.append(line + " \\")
            line = "    " + word
        else:
            line = word if not line else line + " " + word
    lines.append(line)
    return lines


def cases():
    return sorted(case(path) for path in CASES.glob("*.test"))


def table():
    lines = [
        "| checker | Debian package (version tested) | command | what it shows for the block"
        " | noise that is not the program's |",
        "| --- | --- | --- | --- | --- |",
    ]
    lines += [table_row for _, table_row, _, _ in cases()]
    return "\n".join(lines) + "\n"


def narrow(entries):
    lines = ["```sh"]
    for index, entry in enumerate(entries):
        if index:
            lines.append("")
        lines += entry
    lines.append("```")
    return "\n".join(lines) + "\n"


def commands():
    """Every case's entry: the checkers a user runs on the Quick start's
    build first, then those that need a build of their own."""
    return narrow(entry for _, _, entry, _ in cases())


def readme_commands():
    """The entries of README_CASES, in that order."""
    by_name = {name: entry for _, _, entry, name in cases()}
    missing = [name for name in README_CASES if name not in by_name]
    if missing:
        raise SystemExit("README_CASES names no case file: " + ", ".join(missing))
    return narrow(by_name[name] for name in README_CASES)


def main(argv):
    if len(argv) == 1:
        sys.stdout.write(table())
        return 0
    if len(argv) == 2 and argv[1] == "--commands":
        sys.stdout.write(commands())
        return 0
    if len(argv) == 2 and argv[1] == "--readme-commands":
        sys.stdout.write(readme_commands())
        return 0
    if len(argv) >= 3 and argv[1] in ("--check", "--write"):
        blocks = [("checker table", TABLE, table), ("checker commands", COMMANDS, commands),
                  ("most-used checker commands", README_COMMANDS, readme_commands)]
        return generated_blocks.check_or_write(argv[1], argv[2:], blocks, "checker_table.py")
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
