#!/usr/bin/env python3
"""Each checker case's map: heapmark-check --map with the case's fault
command (translated as tests/judges/fault_command.py does; a sanitizer case
on heapmark-check's --build of its GENERIC-BUILD line), recorded with the
date, the machine and the checkers' package versions in one JSON file that
the docs' picture is drawn from:

  {"measured": "YYYY-MM-DD", "machine": "...", "versions": {package: version},
   "rows": {case: heapmark-check --map --format json's document}}

  checker_maps.py [--build DIR] [--runs N] [-j N] [--case NAME,...]
                  [--write FILE]

--case measures those cases only; with --write, their rows replace theirs
in FILE and the other rows stay (the date and machine then name the last
measurement, and a row keeps its own in "row_measured"). --runs is
heapmark-check's (default 2: a point whose two runs disagree says varies).
"""

import argparse
import datetime
import json
import os
import pathlib
import re
import subprocess
import sys

sys.dont_write_bytecode = True

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "judges"))
sys.path.insert(0, str(ROOT / "bench"))
import cases as checker_cases  # noqa: E402 (needs sys.path and dont_write_bytecode set above)
import checker_cost  # noqa: E402 (needs sys.path and dont_write_bytecode set above)

# The cases whose map is drawn: the checkers that look at accesses around a
# block, and the C library's own allocator checks.
MAP_CASES = ("memcheck", "electric-fence", "electric-fence-protect-below", "malloc-check", "scudo", "asan")


def measure(args):
    build = pathlib.Path(args.build).resolve()
    checker = build / "heapmark-check"
    runnable, skipped = checker_cases.runnable_cases(checker_cost.LIT, str(build / "tests" / "checkers"))
    wanted = [name for name in args.case.split(",") if name] or list(MAP_CASES)
    rows, versions = {}, {}
    for name in wanted:
        case = checker_cases.case_in_build(name, runnable)
        if case is None:
            raise SystemExit("{}: not run in this build: {}".format(name, skipped.get(name, "?")))
        if case.untranslatable:
            raise SystemExit("{}: heapmark-check cannot run its fault command: {}".format(name, case.untranslatable))
        command = case.command(str(checker), ["--map", "--format", "json", "--runs", str(args.runs), "-j",
                                              str(args.j)])
        environment = case.environment()
        print("{}: {}".format(name, " ".join(command)), file=sys.stderr, flush=True)
        run = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=environment)
        try:
            document = json.loads(run.stdout)
        except ValueError:
            raise SystemExit("{}: heapmark-check exited {}: {}".format(
                name, run.returncode, run.stderr.decode(errors="replace").strip()[-400:]))
        document["command"] = case.command_line().replace("heapmark-check ", "heapmark-check --map --runs {} ".format(
            args.runs), 1)
        document["row_measured"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        rows[name] = document
        for package in re.findall(r"^# PACKAGE: (\S+)", case.text, re.MULTILINE):
            versions[package] = checker_cost.installed(package)
    for tool in ("g++", "clang++"):
        if any(rows[name].get("command", "").count(tool) for name in rows):
            versions[tool] = subprocess.run([tool, "--version"], stdout=subprocess.PIPE).stdout.decode().split("\n")[0]
    versions["libc6"] = checker_cost.installed("libc6")
    return {"measured": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d"),
            "machine": checker_cost.machine(), "versions": versions, "rows": rows}


def merged(old, new):
    """new's rows beside old's others; versions merged, new's first."""
    rows = dict(old.get("rows", {}))
    rows.update(new["rows"])
    versions = dict(old.get("versions", {}))
    versions.update(new["versions"])
    return {"measured": new["measured"], "machine": new["machine"], "versions": versions,
            "rows": {name: rows[name] for name in sorted(rows)}}


def dumps(data):
    """The file's JSON with each point of a map on a line of its own: the
    diff of a case measured again shows the points that changed."""
    def value(item):
        return json.dumps(item, separators=(", ", ": "))

    lines = ["{"]
    head = [key for key in data if key != "rows"]
    for key in head:
        lines.append(" {}: {},".format(value(key), value(data[key])))
    lines.append(' "rows": {')
    for row_index, (name, row) in enumerate(data["rows"].items()):
        lines.append("  {}: {{".format(value(name)))
        keys = [key for key in row if key != "map"]
        for key in keys:
            lines.append("   {}: {},".format(value(key), value(row[key])))
        lines.append('   "map": {')
        for probe_index, (probe, points) in enumerate(row.get("map", {}).items()):
            lines.append("    {}: {{".format(value(probe)))
            entries = list(points.items())
            for index, (point, entry) in enumerate(entries):
                lines.append("     {}: {}{}".format(value(point), value(entry),
                                                    "," if index + 1 < len(entries) else ""))
            lines.append("    }}{}".format("," if probe_index + 1 < len(row["map"]) else ""))
        lines.append("   }")
        lines.append("  }}{}".format("," if row_index + 1 < len(data["rows"]) else ""))
    lines.append(" }")
    lines.append("}")
    return "\n".join(lines) + "\n"


def main(argv):
    parser = argparse.ArgumentParser(prog="checker_maps.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("-j", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--case", default="")
    parser.add_argument("--write")
    args = parser.parse_args(argv[1:])
    data = measure(args)
    if args.write:
        path = pathlib.Path(args.write)
        if args.case and path.exists():
            data = merged(json.loads(path.read_text()), data)
        path.write_text(dumps(data))
    else:
        sys.stdout.write(dumps(data))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
