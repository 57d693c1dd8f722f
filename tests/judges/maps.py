#!/usr/bin/env python3
"""The maps the checker cases declare must be the maps heapmark-check
measures. A case declares the points of its map it vouches for in `# MAP:`
lines, one probe each (a probe may have several):

  # MAP: write caught start-16..start-1, end+0..end+15, silent start-64..start-17
  # MAP: reuse caught 0..1, silent 1000

in the form `heapmark-check --map` prints a line's ranges (a range holds the
map's points between its two ends; each range has the verdict last named
before it). Points a case does not declare are not checked.

A case declares its checker's depth (the depth probe: how many same-size
releases until a released address is handed out again, and the verdict on
an access through the stale pointer then) in `# DEPTH:` lines:

  # DEPTH: read silent 156251
  # DEPTH: read silent 7813 with valgrind => valgrind --freelist-vol=1000000
  # DEPTH: read silent 200..5000
  # DEPTH: read silent >4000000

the access, the verdict, and the releases every run must tell: exactly K, a
range K..M (a randomised allocator), or >L (not back within the map's limit
L). `with WORD => WORDS...` measures it with a setting changed: the first word
WORD of the checker's command (an option, or VAR=VALUE after env) becomes
WORDS, so that the depth a setting predicts is checked where the setting is
changed. Each DEPTH line is a run of its own: --map --points 'depth ACCESS'.

A case declares the bytes around blocks of other sizes than the program's
(heapmark-check --map --sizes) in `# SIZE:` lines, a size and an access
each, its places before and past the block in the MAP lines' form:

  # SIZE: 13 write silent end+0..end+2, caught end+3..end+31

All of a case's SIZE lines are one run: --map --sizes with every size
declared and --points naming every place declared (each size measures them
all; only the declared ones are checked).

For every case with MAP lines that this build runs (lit's reading of its
REQUIRES and UNSUPPORTED lines; with --builds, a sanitizer case on
heapmark-check's --build of its GENERIC-BUILD line, as judges.py does), it
runs heapmark-check --map with the case's fault command
(tests/judges/fault_command.py) on the declared points only, and fails
where a point's measured verdict is not the declared one, naming both.

usage: maps.py --heapmark-check PATH --lit LIT_PY --checkers BUILD/tests/checkers
               [--builds] [--case NAME,...] [-j N] [--timeout SECONDS]
Exits 0 when every declared point holds, 1 when one does not, 2 on a usage
or set-up error (a MAP line that cannot be read among them), 77 when no case
with MAP lines can run in this build (a skip).
"""

import argparse
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "checkers"))
sys.path.insert(0, str(HERE.parent.parent / "kit"))
import cases as checker_cases  # noqa: E402 (needs sys.path and dont_write_bytecode set above)
from heapmark_check import map_points  # noqa: E402 (needs sys.path and dont_write_bytecode set above)
from heapmark_check import verdicts as verdict_table  # noqa: E402 (needs sys.path and dont_write_bytecode set above)

SKIP = 77
MAP_LINE = re.compile(r"^# MAP:\s*(\S+)\s+(.*?)\s*$", re.MULTILINE)
DEPTH_LINE = re.compile(r"^# DEPTH:(.*)$", re.MULTILINE)
SIZE_LINE = re.compile(r"^# SIZE:(.*)$", re.MULTILINE)
SIZE_FORM = re.compile(r"^\s*([1-9][0-9]*)\s+(write|read)\s+(\S.*?)\s*$")
DEPTH_FORM = re.compile(r"^\s*(read|write)\s+(\S+)\s+(\d+|\d+\.\.\d+|>\d+)(?:\s+with\s+(\S+)\s+=>\s+(\S.*?))?\s*$")


class DeclaredDepth:
    """One DEPTH line: the access, the verdict, the releases (least, most,
    or None, limit) and the setting (word, its replacement words)."""

    def __init__(self, line, access, verdict, releases, setting):
        self.line = line
        self.access = access
        self.verdict = verdict
        self.least, self.most, self.limit = releases
        self.setting = setting

    def wrong(self, entry):
        """What the measured depth object (map.depth) says that the line
        does not, or None."""
        if entry is None:
            return "no depth measured"
        problems = []
        if entry.get("verdict") != self.verdict.word:
            problems.append("declared {}, measured {}{}".format(
                self.verdict.word, entry.get("verdict"), ": " + entry["says"] if entry.get("says") else ""))
        each = entry.get("each", [])
        if self.limit is not None:
            wanted = ">{}".format(self.limit)
            if not each or any(value != wanted for value in each):
                problems.append("declared not back within {} releases, measured {}".format(self.limit, each))
        elif not each or any(not isinstance(value, int) or not self.least <= value <= self.most for value in each):
            declared = str(self.least) if self.least == self.most else "{}..{}".format(self.least, self.most)
            problems.append("declared {} releases, measured {}".format(declared, each))
        return "; ".join(problems) or None


def declared_depths(text, path):
    """The DEPTH lines of a case; ValueError naming one that cannot be read."""
    depths = []
    for match in DEPTH_LINE.finditer(text):
        form = DEPTH_FORM.match(match.group(1))
        try:
            if form is None:
                raise ValueError("ACCESS VERDICT K|K..M|>L [with WORD => WORDS...]")
            verdict = verdict_table.named(form.group(2))
        except (ValueError, KeyError) as error:
            raise ValueError("{}: `{}`: {}".format(path, match.group(0), error.args[0])) from None
        releases = form.group(3)
        if releases.startswith(">"):
            span = (None, None, int(releases[1:]))
        else:
            least, _, most = releases.partition("..")
            span = (int(least), int(most or least), None)
            if span[0] > span[1]:
                raise ValueError("{}: `{}`: the range runs backwards".format(path, match.group(0)))
        setting = (form.group(4), form.group(5).split()) if form.group(4) else None
        depths.append(DeclaredDepth(match.group(0), form.group(1), verdict, span, setting))
    return depths


def with_setting(command, setting):
    """The command with the checker's first word WORD (after `--`) replaced
    by WORDS; ValueError where the checker has no such word."""
    if setting is None:
        return list(command)
    word, words = setting
    start = command.index("--") + 1
    for index in range(start, len(command)):
        if command[index] == word:
            return command[:index] + words + command[index + 1:]
    raise ValueError("the checker's command has no word `{}` to change".format(word))


def declared_map(text, path):
    """{probe: {point: Verdict}} of a case's MAP lines; ValueError naming the
    line that cannot be read."""
    declared = {}
    for match in MAP_LINE.finditer(text):
        probe, ranges = match.group(1), match.group(2)
        try:
            points = map_points.read_ranges(probe, ranges)
        except ValueError as error:
            raise ValueError("{}: `{}`: {}".format(path, match.group(0), error.args[0])) from None
        mine = declared.setdefault(probe, {})
        for point, verdict in points.items():
            if mine.get(point, verdict) is not verdict:
                raise ValueError("{}: {} {} is declared both {} and {}".format(
                    path, probe, point, mine[point].word, verdict.word))
            mine[point] = verdict
    return declared


def declared_sizes(text, path):
    """{size: {access: {Place: Verdict}}} of a case's SIZE lines; ValueError
    naming the line that cannot be read."""
    declared = {}
    for match in SIZE_LINE.finditer(text):
        form = SIZE_FORM.match(match.group(1))
        try:
            if form is None:
                raise ValueError("SIZE ACCESS RANGES, as `13 write silent end+0..end+2, caught end+3`")
            points = map_points.read_ranges(form.group(2), form.group(3))
            inside = [point for point in points if point.side == "inside"]
            if inside:
                raise ValueError("{} is inside the block: a size's map holds the bytes around it".format(inside[0]))
        except ValueError as error:
            raise ValueError("{}: `{}`: {}".format(path, match.group(0), error.args[0])) from None
        mine = declared.setdefault(int(form.group(1)), {}).setdefault(form.group(2), {})
        for point, verdict in points.items():
            if mine.get(point, verdict) is not verdict:
                raise ValueError("{}: size {} {} {} is declared both {} and {}".format(
                    path, form.group(1), form.group(2), point, mine[point].word, verdict.word))
            mine[point] = verdict
    return declared


def sizes_options(declared):
    """--sizes and --points options naming every declared size and place."""
    union = {}
    for probes in declared.values():
        for probe, points in probes.items():
            union.setdefault(probe, {}).update(points)
    return ["--sizes", ",".join(str(size) for size in sorted(declared))] + points_options(union)


def size_disagreements(declared, document):
    """Lines naming each declared place, at its size, whose measured verdict differs."""
    lines = []
    measured = document.get("map", {}).get(map_points.SIZES, {})
    for size, probes in sorted(declared.items()):
        lines += ["size {}: {}".format(size, line)
                  for line in disagreements(probes, {"map": measured.get(str(size), {})})]
    return lines


def points_options(declared):
    """--points options naming every declared point, as ranges of neighbours."""
    options = []
    for probe, points in declared.items():
        ordered = map_points.REUSE_COUNTS if probe == map_points.REUSE else map_points.every_place()
        chosen = [point for point in ordered if point in points]
        options += ["--points", "{} {}".format(probe, ", ".join(str(point) for point in chosen))]
    return options


def disagreements(declared, document):
    """Lines naming each declared point whose measured verdict differs."""
    lines = []
    for probe, points in declared.items():
        measured = document.get("map", {}).get(probe, {})
        ordered = map_points.REUSE_COUNTS if probe == map_points.REUSE else map_points.every_place()
        for point in (point for point in ordered if point in points):
            entry = measured.get(str(point))
            if entry is None:
                if probe == map_points.REUSE:
                    # The series ends at its first silent count: a count
                    # declared after it was never run.
                    lines.append("{} {}: declared {}, not measured (the series ended before it)".format(
                        probe, point, points[point].word))
                else:
                    lines.append("{} {}: declared {}, not measured".format(probe, point, points[point].word))
            elif entry["verdict"] != points[point].word:
                lines.append("{} {}: declared {}, measured {}{}".format(
                    probe, point, points[point].word, entry["verdict"], ": " + entry["says"] if entry["says"] else ""))
    return lines


def measured_map(name, command, environment):
    """heapmark-check's JSON document of the command; None (said) without a map."""
    run = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=environment)
    try:
        document = json.loads(run.stdout.decode("utf-8", "replace"))
    except ValueError:
        document = None
    if document is None or not document.get("map"):
        print("{}: heapmark-check exited {}, with no map: {}\n  {}".format(
            name, run.returncode, run.stderr.decode("utf-8", "replace").strip(),
            " ".join(shlex.quote(word) for word in command)))
        return None
    return document


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--heapmark-check", required=True)
    parser.add_argument("--lit", required=True)
    parser.add_argument("--checkers", required=True, help="the build's tests/checkers directory")
    parser.add_argument("-j", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--case", default="", help="only these cases")
    parser.add_argument("--timeout", type=int, default=60, help="per run")
    parser.add_argument("--builds", action="store_true",
                        help="measure the sanitizer cases on heapmark-check's --build of their GENERIC-BUILD line")
    args = parser.parse_args(argv[1:])
    source_dir = HERE.parent / "checkers"
    wanted = [name for name in args.case.split(",") if name]
    runnable, skipped = checker_cases.runnable_cases(args.lit, args.checkers)
    status, measured_any = 0, False
    for path in sorted(source_dir.glob("*.test")):
        name = path.stem
        text = path.read_text()
        if wanted and name not in wanted or not any(word in text for word in ("# MAP:", "# DEPTH:", "# SIZE:")):
            continue
        try:
            declared = declared_map(text, path)
            depths = declared_depths(text, path)
            sizes = declared_sizes(text, path)
        except ValueError as error:
            print("maps.py: {}".format(error))
            return 2
        if name in runnable:
            case = checker_cases.Case(name, *runnable[name])
        else:
            case = checker_cases.built_case(name, runnable) if args.builds else None
            if case is None:
                print("{}: not measured: not run in this build: {}".format(name, skipped.get(name, "?")))
                continue
            if not shutil.which(shlex.split(case.build_command)[0]):
                print("{}: not measured: its GENERIC-BUILD compiler is missing".format(name))
                continue
        if case.untranslatable:
            print("{}: cannot be measured: {}".format(name, case.untranslatable))
            status = 1
            continue
        options = ["--map", "--format", "json", "-j", str(args.j), "--timeout", str(args.timeout)]
        measured_any = True
        # The depth with the case's own settings is measured in the run of
        # its points, which then learns the clean program (and under --builds
        # builds the programs) once for both.
        along = next((depth for depth in depths if depth.setting is None), None) if declared else None
        document = None
        if declared:
            depth_points = ["--points", "depth " + along.access] if along else []
            command = case.command(args.heapmark_check, options + points_options(declared) + depth_points)
            document = measured_map(name, command, case.environment())
            if document is None:
                status = 1
                continue
            points = sum(len(points) for points in declared.values())
            wrong = disagreements(declared, document)
            if wrong:
                status = 1
                print("{}: {} of its {} declared points differ:\n  {}\n  command: {}".format(
                    name, len(wrong), points, "\n  ".join(wrong), " ".join(shlex.quote(word) for word in command)))
            else:
                print("{}: its {} declared points hold".format(name, points))
        points_document = document
        if sizes:
            command = case.command(args.heapmark_check, options + sizes_options(sizes))
            document = measured_map(name, command, case.environment())
            if document is None:
                status = 1
            else:
                points = sum(len(points) for probes in sizes.values() for points in probes.values())
                wrong = size_disagreements(sizes, document)
                if wrong:
                    status = 1
                    print("{}: {} of its {} declared places at other sizes differ:\n  {}\n  command: {}".format(
                        name, len(wrong), points, "\n  ".join(wrong), " ".join(shlex.quote(word) for word in command)))
                else:
                    print("{}: its {} declared places at sizes {} hold".format(
                        name, points, ", ".join(str(size) for size in sorted(sizes))))
        for depth in depths:
            if depth is not along:
                try:
                    command = with_setting(
                        case.command(args.heapmark_check, options + ["--points", "depth " + depth.access]),
                        depth.setting)
                except ValueError as error:
                    print("{}: `{}`: {}".format(name, depth.line, error))
                    status = 1
                    continue
                document = measured_map(name, command, case.environment())
                if document is None:
                    status = 1
                    continue
            else:
                document = points_document
            wrong = depth.wrong(document["map"].get(map_points.DEPTH))
            if wrong:
                status = 1
                print("{}: `{}` does not hold: {}\n  command: {}".format(
                    name, depth.line, wrong, " ".join(shlex.quote(word) for word in command)))
            else:
                print("{}: `{}` holds".format(name, depth.line))
    if not measured_any and status == 0:
        print("maps.py: no case with MAP, DEPTH or SIZE lines runs in this build")
        return SKIP
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
