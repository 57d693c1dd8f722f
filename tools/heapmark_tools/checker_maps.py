#!/usr/bin/env python3
"""Each checker case's map: heapmark-check --map with the case's fault
command (translated as tools/heapmark_tools/fault_command.py does; a sanitizer case
on heapmark-check's --build of its GENERIC-BUILD line), for every case with
a fault command, each row recorded with its own date, machine and
versions (provenance.py) in one JSON file that the docs' pictures are drawn
from (tools/heapmark_tools/map_sheets.py):

  {"rows": {case: heapmark-check --map --format json's document, with
                  "rounds": [{"exit", "differs": {point: [first, this]}, "depth_releases"}, ...]
            or {"not_measured": "why"},
            and "provenance": {"measured": "YYYY-MM-DD HH:MM UTC", "machine": "...",
                               "versions": {package: version}}}}

  checker_maps.py [--build DIR] [--runs N] [-j N] [--rounds N] [--timeout S]
                  [--case NAME,...] [--write FILE]

Each case is mapped --rounds times (default 2): the first round's document
is the row, and each later round says where its verdicts differ from it. A
case this machine cannot run, whose fault command heapmark-check cannot
run, or whose setup stops heapmark-check --map on the clean program, has a
row saying why. --case measures those cases only; with --write, their rows
replace theirs in FILE and the other rows stay as they are, each with its
own provenance: a row measured on another machine, on another day or with
other versions says so itself, and the captions drawn from the file say
where the rows differ.
--runs is heapmark-check's (default 2: a point whose two runs disagree says
varies); --timeout is heapmark-check's, per run (default 300 s).

  checker_maps.py --sizes [--build DIR] [--runs N] [-j N] [--rounds N]
                  [--case NAME,...] [--write FILE]

maps each case as above at heapmark-check's default block sizes (--map
--sizes: the 32 bytes either side of the block and the depth, at each
size), into docs/sizes.json, the same form with --sizes documents (a
later round's `differs` names a point with its size, "write end+0@13",
and its `depth_releases` is one count a size); tools/heapmark_tools/size_sheets.py
draws a picture of each row from it.

  checker_maps.py --depths [--rounds N] [--build DIR] [--runs N] [-j N]
                  [--case NAME,...] [--write FILE]

measures only the depth (heapmark-check --map --points depth: how many
same-size releases until a released address is handed out again, and the
verdict on a read through the stale pointer then) of every checker case
with a fault command, the rows read from the cases themselves: N rounds
(default 2) of heapmark-check each, so that a second measurement stands
beside the first. A case this machine cannot run has a row saying why.
docs/depths.json holds it; tools/heapmark_tools/depth_table.py prints README.md's
table from it:

  {"limit": L, "runs": N,
   "rows": {case: {"checker": [...], "command": "...", "rounds": [map.depth, ...]}
                  or {"not_measured": "why"}, each with its "provenance"}}
"""

import argparse
import datetime
import json
import os
import pathlib
import re
import subprocess
import sys

from heapmark_check.map_points import DEPTH_LIMIT
from heapmark_tools import cases as checker_cases
from heapmark_tools import checker_cost, provenance

ROOT = pathlib.Path(__file__).resolve().parents[2]


# What heapmark-check --map's exit status says of a row (kit/heapmark_check/errors.py).
MAP_NOT_LOOKING = 3


def verdicts_of(document):
    """{"probe point": verdict} of a map document's points (the depth's by its
    access); of a --sizes map's, each named with its size ("write end+0@13")."""
    found = {}
    sizes = document.get("map", {}).get("sizes")
    for size, probes in (sizes.items() if sizes is not None else [(None, document.get("map", {}))]):
        at = "" if size is None else "@" + size
        for probe, points in probes.items():
            if probe == "depth":
                found["depth {}{}".format(points.get("access"), at)] = points.get("verdict")
                continue
            for point, entry in points.items():
                found["{} {}{}".format(probe, point, at)] = entry.get("verdict")
    return found


def second_round(first, second):
    """What a second map of the same checker says of the first: the points
    whose verdicts differ (first's, second's), and the depth's count."""
    mine, theirs = verdicts_of(first), verdicts_of(second)
    differs = {point: [mine.get(point), theirs.get(point)] for point in sorted(set(mine) | set(theirs))
               if mine.get(point) != theirs.get(point)}
    sizes = second.get("map", {}).get("sizes")
    if sizes is not None:
        depths = {size: entry.get("depth", {}) for size, entry in sizes.items()}
        return {"exit": second.get("exit"), "differs": differs, "depth_releases": {
            size: depth.get("releases", depth.get("most")) for size, depth in depths.items()}}
    depth = second.get("map", {}).get("depth", {})
    return {"exit": second.get("exit"), "differs": differs,
            "depth_releases": depth.get("releases", depth.get("most"))}


def cases_to_measure(args, rows):
    """(name, case, heapmark-check) of each case asked for that this build
    can run; each other case gets a row in `rows` saying why."""
    build = pathlib.Path(args.build).resolve()
    checker = build / "heapmark-check"
    runnable, skipped = checker_cases.runnable_cases(checker_cost.LIT, str(build / "tests" / "checkers"))
    wanted = [name for name in args.case.split(",") if name] or checker_cases.cases_with_fault_command()
    for name in wanted:
        case = checker_cases.case_in_build(name, runnable)
        if case is None:
            rows[name] = {"not_measured": "not run on this machine: {}".format(skipped.get(name, "?"))}
        elif case.untranslatable:
            rows[name] = {"not_measured": "heapmark-check cannot run its fault command: {}".format(
                case.untranslatable)}
        else:
            yield name, case, checker


def run_round(name, command, case):
    """One heapmark-check run of the case: the run, and its JSON document
    ({} where it wrote none)."""
    print("{}: {}".format(name, " ".join(command)), file=sys.stderr, flush=True)
    run = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=case.environment())
    try:
        document = json.loads(run.stdout)
    except ValueError:
        return run, {}
    # Where and when it was made is the row's to say (row_measured, the
    # file's machine): `made` names the host and the build's own paths.
    document.pop("made", None)
    return run, document


def not_measured(run, document):
    """The row of a case whose heapmark-check --map gave no map: its notes,
    or the end of what it wrote to standard error."""
    why = " ".join(document.get("notes", [])) or run.stderr.decode(errors="replace").strip()[-300:]
    return {"not_measured": "heapmark-check --map exited {}: {}".format(run.returncode, why)}


def now(form="%Y-%m-%d %H:%M UTC"):
    return datetime.datetime.now(datetime.timezone.utc).strftime(form)


def row_packages(name, row):
    """What a row's versions name: its case's packages, the compilers its
    command names, and the C library."""
    path = checker_cases.case_path(name)
    text = path.read_text() if path.exists() else ""
    packages = re.findall(r"^# PACKAGE: (\S+)", text, re.MULTILINE)
    packages += [tool for tool in COMPILERS if row.get("command", "").count(tool)]
    return packages + ["libc6"]


COMPILERS = ("g++", "clang++")


def version(package):
    if package in COMPILERS:
        return subprocess.run([package, "--version"], stdout=subprocess.PIPE).stdout.decode().split("\n")[0]
    return checker_cost.installed(package)


def stamped(rows, measured_at):
    """Each row with its provenance: when it was measured (measured_at, or
    now), on this machine, with this machine's versions of its packages."""
    machine = checker_cost.machine()
    versions = {}
    for name, row in rows.items():
        for package in row_packages(name, row):
            if package not in versions:
                versions[package] = version(package)
        provenance.stamp(row, measured_at.get(name) or now(), machine,
                         {package: versions[package] for package in row_packages(name, row)})
    return rows


def in_source_tree(row, build):
    """The row with the build tree's path in its command and checker written
    as the build tree of the source tree (build/release/...): the pages
    show no machine's own directories."""
    where = str(pathlib.Path(build).resolve()) + "/"
    row["command"] = row["command"].replace(where, "build/release/")
    if row.get("checker"):
        row["checker"] = [arg.replace(where, "build/release/") for arg in row["checker"]]
    return row


def measure(args):
    """Each case's map, args.rounds times: the first round's document is the
    row, and each later round says where it differs from it. A case this
    machine cannot run, or whose setup heapmark-check cannot run, has a row
    saying why."""
    rows, measured_at = {}, {}
    sizes = ["--sizes"] if args.sizes else []
    for name, case, checker in cases_to_measure(args, rows):
        command = case.command(str(checker), ["--map"] + sizes + ["--format", "json", "--runs", str(args.runs),
                                                                  "-j", str(args.j), "--timeout", str(args.timeout)])
        documents = []
        for _ in range(args.rounds):
            run, document = run_round(name, command, case)
            if not document.get("map"):
                documents = [not_measured(run, document)]
                break
            documents.append(document)
        row = documents[0]
        if "not_measured" not in row:
            row["command"] = case.command_line().replace("heapmark-check ", "heapmark-check --map {}--runs {} ".format(
                "--sizes " if args.sizes else "", args.runs), 1)
            row["rounds"] = [second_round(row, later) for later in documents[1:]]
            in_source_tree(row, args.build)
        rows[name] = row
        measured_at[name] = now()
    return {"rows": stamped(rows, measured_at)}


# What a row keeps of each round's depth: the counts and the verdict.
KEPT = ("access", "releases", "bytes", "most", "most_bytes", "limit", "each", "verdict", "says")


def measure_depths(args):
    """Each case's depth, args.rounds times; a case that cannot run here says why."""
    rows, measured_at = {}, {}
    for name, case, checker in cases_to_measure(args, rows):
        command = case.command(str(checker), ["--map", "--points", "depth", "--format", "json", "--runs",
                                              str(args.runs), "-j", str(args.j), "--timeout", str(args.timeout)])
        row = {"checker": None, "command": case.command_line().replace(
            "heapmark-check ", "heapmark-check --map --points depth --runs {} ".format(args.runs), 1), "rounds": []}
        for _ in range(args.rounds):
            run, document = run_round(name, command, case)
            depth = document.get("map", {}).get("depth")
            if depth is None:
                row = not_measured(run, document)
                break
            row["checker"] = document["checker"]
            # The runs' seconds differ from one measurement to the next; the counts are the measurement.
            row["rounds"].append({key: value for key, value in depth.items() if key in KEPT})
        if "not_measured" not in row:
            in_source_tree(row, args.build)
        rows[name] = row
        measured_at[name] = now()
    return {"limit": DEPTH_LIMIT, "runs": args.runs, "rows": stamped(rows, measured_at)}


def dumps_depths(data):
    """One row a line: a case measured again shows as one changed line."""
    lines = ["{"]
    for key in (key for key in data if key != "rows"):
        lines.append(" {}: {},".format(json.dumps(key), json.dumps(data[key])))
    lines.append(' "rows": {')
    rows = sorted(data["rows"].items())
    for index, (name, row) in enumerate(rows):
        lines.append("  {}: {}{}".format(json.dumps(name), json.dumps(row), "," if index + 1 < len(rows) else ""))
    lines.append(" }")
    lines.append("}")
    return "\n".join(lines) + "\n"


def merged(old, new):
    """new's rows beside old's others, each keeping its own provenance. A
    file written before rows kept theirs named one date, machine and set of
    versions for all of them: its rows get those, as what was true of
    them."""
    old = dict(old)
    legacy = {key: old.pop(key) for key in LEGACY if key in old}
    rows = dict(old.get("rows", {}))
    if legacy:
        for name, row in rows.items():
            if provenance.FIELD not in row:
                provenance.stamp(row, row.pop("row_measured", None) or legacy.get("measured", "?"),
                                 legacy.get("machine", "?"),
                                 {package: legacy["versions"][package] for package in row_packages(name, row)
                                  if package in legacy.get("versions", {})})
    rows.update(new["rows"])
    data = dict(old)
    data.update(new)
    data["rows"] = {name: rows[name] for name in sorted(rows)}
    return data


# What a file said of all its rows before each row said it of itself.
LEGACY = ("measured", "machine", "versions")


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
        if "map" not in row:
            lines.append("  {}: {}{}".format(value(name), value(row), "," if row_index + 1 < len(data["rows"]) else ""))
            continue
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
    parser.add_argument("--depths", action="store_true", help="measure every case's depth only")
    parser.add_argument("--sizes", action="store_true",
                        help="measure each case's map at heapmark-check's default block sizes (--map --sizes)")
    parser.add_argument("--rounds", type=int, default=2, help="heapmark-check --map runs of each case")
    parser.add_argument("--timeout", type=int, default=300, help="heapmark-check's, per run")
    args = parser.parse_args(argv[1:])
    if args.depths and args.sizes:
        parser.error("--depths and --sizes are two measurements: give one")
    if args.depths:
        data = measure_depths(args)
        if args.write and args.case and pathlib.Path(args.write).exists():
            data = merged(json.loads(pathlib.Path(args.write).read_text()), data)
        text = dumps_depths(data)
    else:
        data = measure(args)
        if args.write and args.case and pathlib.Path(args.write).exists():
            data = merged(json.loads(pathlib.Path(args.write).read_text()), data)
        text = dumps(data)
    if args.write:
        pathlib.Path(args.write).write_text(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
