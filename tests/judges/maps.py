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

A case whose allocator now and then puts the block at the edge of the
memory it has mapped (a shuffled region's first chunk: the bytes before it
are then no neighbour's but unmapped) says so and why in `# MAP-EDGE:`
lines. A place it declares silent that a run then measures caught or
varies, by SIGSEGV or SIGBUS with no word of the checker's, is measured
again, EDGE_RUNS runs on layouts of their own, and holds only where every
one of them is silent: a place the checker or the system catches on every
layout still fails.

For every case with MAP lines that this build runs (lit's reading of its
REQUIRES and UNSUPPORTED lines; with --builds, a sanitizer case on
heapmark-check's --build of its GENERIC-BUILD line, as judges.py does), it
runs heapmark-check --map with the case's fault command
(tools/heapmark_tools/fault_command.py) on the declared points only, and fails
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
import shlex
import shutil
import subprocess
import sys

from heapmark_check import map_points
from heapmark_tools import cases as checker_cases
from heapmark_tools.declared_maps import (EDGE_RUNS, declared_depths, declared_map, declared_sizes, disagreements,
                                          edge_points, edge_reason, points_options, size_disagreements,
                                          size_edge_points, sizes_options, sizes_without, with_setting, without)

SKIP = 77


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


def measured_again(name, case, args, options, places, chosen, edge, wrong_of):
    """The disagreements of the places (`chosen`, as --points or --sizes
    options) that a run measured at the edge of the allocator's mapped
    memory (the case's MAP-EDGE reason), measured again on EDGE_RUNS runs
    each: lines naming those that still differ."""
    command = case.command(args.heapmark_check, options + ["--runs", str(EDGE_RUNS)] + chosen)
    print("{}: {} declared silent place{} ended by the system's memory fault, no word of the checker's: measured"
          " again, {} runs each ({})".format(name, places, "" if places == 1 else "s", EDGE_RUNS, edge))
    document = measured_map(name, command, case.environment())
    if document is None:
        return ["measured again: no map"]
    return ["{} (measured again, {} runs)".format(line, EDGE_RUNS) for line in wrong_of(document)]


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
    source_dir = checker_cases.CHECKERS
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
            edge = edge_reason(text)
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
            again = edge_points(declared, document) if edge else {}
            wrong = disagreements(without(declared, again), document)
            if again:
                wrong += measured_again(name, case, args, options, sum(len(each) for each in again.values()),
                                        points_options(again), edge,
                                        lambda again_document: disagreements(again, again_document))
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
                again = size_edge_points(sizes, document) if edge else {}
                wrong = size_disagreements(sizes_without(sizes, again), document)
                if again:
                    count = sum(len(each) for probes in again.values() for each in probes.values())
                    wrong += measured_again(name, case, args, options, count, sizes_options(again), edge,
                                            lambda again_document: size_disagreements(again, again_document))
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
