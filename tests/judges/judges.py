#!/usr/bin/env python3
"""Two judges of the same runs must agree: each checker case's declared
verdicts (its `# VERDICT:` lines, which FileCheck holds to the checker's exact
words) and heapmark-check's generic verdicts (one rule for every checker: the
exit status, and what differs from a clean run).

For every case that can run in this build (lit's own reading of its REQUIRES
and UNSUPPORTED lines against the build's lit.site.cfg.py), it translates the
case's fault command into a heapmark-check command line (cases.py, with
fault_command.py), runs it on this build's faults, and compares the verdicts
cell by cell. A cell agrees when heapmark-check says the declared verdict, or
what the case's `# GENERIC:` line for that fault says it says instead
(tests/checkers/verdicts.py); a declared `varies` agrees with any of its
outcomes. A GENERIC line that no longer holds is a disagreement too: its
reason would be stale.

Not compared, and listed as such: faults the case declares no verdict on yet,
faults it declares not-run, and cases that say `# GENERIC: none`.

usage: judges.py --heapmark-check PATH --lit LIT_PY --checkers BUILD/tests/checkers
                 [-j N] [--case NAME,...] [--timeout SECONDS] [--table FILE]
Exits 0 when every compared cell agrees, 1 when one does not, 2 on a usage
or set-up error, 77 when no case can run in this build (a skip).
"""

import argparse
import concurrent.futures
import json
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

# The modules it imports stay in the source tree as they are: no bytecode
# written beside them.
sys.dont_write_bytecode = True

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import cases as checker_cases  # noqa: E402
from cases import fault_command, verdicts  # noqa: E402

SKIP = 77


def expected(case, fault, verdict):
    """The verdicts heapmark-check may give, and the GENERIC line that says so, if any."""
    generic = verdicts.resolve_generic(case.generic, fault, case.kind)
    if generic is not None:
        return generic.verdicts, generic
    if verdict.verdict == "varies":
        return ["varies"] + [outcome for outcome, _ in verdict.outcomes], None
    return [verdict.verdict], None


def programs_dir(config, directory):
    """heapmark-check's --programs layout (clean/heapmark, faults/ID/heapmark)
    of this build's own programs, the very files lit runs. As hard links (or
    copies), not symbolic ones: a checker names a program by the path it was
    started by, and /proc/PID/maps by the link's target, and heapmark-check
    can only take out of the output the path it started it by."""
    def place(source, target):
        os.makedirs(os.path.dirname(target))
        try:
            os.link(source, target)
        except OSError:
            shutil.copy2(source, target)
    place(config.heapmark_program, os.path.join(directory, "clean", "heapmark"))
    for fault, path in config.test_format.faults.items():
        place(path, os.path.join(directory, "faults", fault, "heapmark"))
    return directory


def run_case(case, heapmark_check, programs, jobs, timeout, keep):
    compared, _ = case.compared_faults()
    options = ["--format", "json", "-j", str(jobs), "--timeout", str(timeout),
               "--only", ",".join(fault for fault, _ in compared)]
    if not case.build_command:
        options += ["--programs", programs]
    if keep:
        options += ["--keep", os.path.join(keep, case.name)]
    command = case.command(heapmark_check, options)
    environment = case.environment()
    started = time.monotonic()
    try:
        run = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=environment, timeout=timeout * 4 * (len(compared) + 2))
    except subprocess.TimeoutExpired:
        return command, "timeout", None, "heapmark-check itself did not end", time.monotonic() - started
    seconds = time.monotonic() - started
    try:
        result = json.loads(run.stdout.decode("utf-8", "replace"))
    except ValueError:
        result = None
    return command, run.returncode, result, run.stderr.decode("utf-8", "replace"), seconds


def judge(case, outcome):
    """(rows, disagreements, faults not compared) for one case: rows of
    (fault, declared, expected, heapmark-check's verdict, agrees, note)."""
    command, status, result, stderr, _ = outcome
    compared, not_compared = case.compared_faults()
    rows, disagreements = [], 0
    if result is None or "faults" not in result:
        why = "heapmark-check exited {} without a JSON verdict: {}".format(status, stderr.strip()[-400:])
        return [(fault, verdict.verdict, "-", "-", False, why) for fault, verdict in compared], len(compared), \
            not_compared
    for fault, verdict in compared:
        expected_verdicts, generic = expected(case, fault, verdict)
        got = result["faults"].get(fault, {}).get("verdict", "missing")
        agrees = got in expected_verdicts
        note = ""
        if generic is not None:
            note = "GENERIC: " + generic.why
            declared_too = verdict.verdict in generic.verdicts or any(
                outcome in generic.verdicts for outcome, _ in verdict.outcomes)
            if not declared_too and (got == verdict.verdict or got in [o for o, _ in verdict.outcomes]):
                note = "the GENERIC line is stale: heapmark-check says the declared verdict now"
        elif fault not in result["faults"]:
            note = "not run: heapmark-check exited {}: {}".format(status, " ".join(result.get("notes", []))[:300])
        elif not agrees:
            says = result["faults"][fault].get("says", "")
            note = "heapmark-check says: " + (says[:160] if says else "(nothing)")
        if note.startswith("the GENERIC line is stale"):
            agrees = False
        if not agrees:
            disagreements += 1
        rows.append((fault, verdict.verdict, "/".join(expected_verdicts), got, agrees, note))
    return rows, disagreements, not_compared


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--heapmark-check", required=True)
    parser.add_argument("--lit", required=True)
    parser.add_argument("--checkers", required=True, help="the build's tests/checkers directory")
    parser.add_argument("-j", type=int, default=len(os.sched_getaffinity(0)),
                        help="runs at once, in all (default: the CPUs it may run on)")
    parser.add_argument("--case", default="", help="only these cases")
    parser.add_argument("--timeout", type=int, default=120, help="per run")
    parser.add_argument("--table", help="write the cells as JSON here")
    parser.add_argument("--keep", help="heapmark-check's --keep, a directory per case")
    parser.add_argument("--builds", action="store_true",
                        help="judge the cases this build cannot run but which name a build of their own"
                             " (# GENERIC-BUILD:) on heapmark-check's --build of it")
    args = parser.parse_args(argv[1:])
    if not os.access(args.heapmark_check, os.X_OK):
        print("judges.py: heapmark-check not found at {}".format(args.heapmark_check))
        return 2

    runnable, skipped = checker_cases.runnable_cases(args.lit, args.checkers)
    wanted = [name for name in args.case.split(",") if name]
    for name in wanted:
        if name not in runnable and name not in skipped:
            print("judges.py: no such case: " + name)
            return 2
    cases, not_judged = [], []
    for name in sorted(runnable):
        if wanted and name not in wanted:
            continue
        path, config = runnable[name]
        text = pathlib.Path(path).read_text()
        if "# FAULT-STEP:" not in text or "# VERDICT:" not in text:
            continue
        if not config.test_format.faults:
            continue
        case = checker_cases.Case(name, path, config)
        if case.none is not None:
            not_judged.append((name, "GENERIC none: " + case.none))
        elif case.untranslatable is not None:
            # A fault command heapmark-check cannot run must say so in the case.
            not_judged.append((name, "UNTRANSLATED (the case needs a `# GENERIC: none | why` line): "
                               + case.untranslatable))
        else:
            cases.append(case)
    for name in sorted(skipped):
        if wanted and name not in wanted:
            continue
        case = checker_cases.built_case(name, runnable) if args.builds else None
        if case is None:
            not_judged.append((name, "not run in this build: " + skipped[name]))
        elif not shutil.which(shlex.split(case.build_command)[0]):
            not_judged.append((name, "its GENERIC-BUILD compiler is missing: " + shlex.split(case.build_command)[0]))
        else:
            # Judged on programs heapmark-check builds itself, with this
            # build's tools on the PATH.
            if case.untranslatable is not None:
                not_judged.append((name, "UNTRANSLATED (the case needs a `# GENERIC: none | why` line): "
                                   + case.untranslatable))
            else:
                cases.append(case)
    # Every fault command translates, or its case says why not, in the builds
    # that cannot run it too.
    for path in sorted(checker_cases.CHECKERS.glob("*.test")):
        if path.stem not in skipped or (wanted and path.stem not in wanted) or path.stem in [c.name for c in cases]:
            continue
        text = path.read_text()
        if "# FAULT-STEP:" not in text or verdicts.parse_generic(text, str(path))[0] is not None:
            continue
        try:
            fault_command.translate(text, [("%{probe}", "PROBE"), ("%{mtrace-start}", "MTRACE-START")])
        except fault_command.Untranslatable as why:
            not_judged.append((path.stem, "UNTRANSLATED (the case needs a `# GENERIC: none | why` line): {}".format(
                why)))

    if not cases:
        print("skipped: no case with a fault command can run in this build")
        for name, why in not_judged:
            print("  {}: {}".format(name, why))
        return SKIP

    # Cases side by side, each heapmark-check running two of its programs at
    # once: its control run comes first, alone, and the other cases fill that gap.
    jobs_per_case = min(2, args.j)
    workers = max(1, args.j // jobs_per_case)
    started = time.monotonic()
    outcomes = {}
    # In the build tree, so that the links can be hard ones.
    with tempfile.TemporaryDirectory(prefix="judges.", dir=os.path.dirname(os.path.abspath(args.checkers))) as scratch, \
            concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        programs = programs_dir(cases[0].config, os.path.join(scratch, "programs"))
        futures = {pool.submit(run_case, case, args.heapmark_check, programs, jobs_per_case, args.timeout,
                               args.keep): case
                   for case in cases}
        for future in concurrent.futures.as_completed(futures):
            outcomes[futures[future].name] = future.result()
    wall = time.monotonic() - started

    total, disagreeing, table = 0, 0, {}
    for case in cases:
        outcome = outcomes[case.name]
        rows, disagreements, not_compared = judge(case, outcome)
        total += len(rows)
        disagreeing += disagreements
        print("== {} ({} build{}, {:.1f} s, heapmark-check exit {})".format(
            case.name, case.kind, " made by heapmark-check --build" if case.build_command else "", outcome[4], outcome[1]))
        print("   " + case.command_line())
        for fault, declared, expected, got, agrees, note in rows:
            print("   {:5} {:24} declared {:8} heapmark-check {:8}{}".format(
                "ok" if agrees else "DIFF", fault, declared, got, ("  " + note) if note else ""))
        for fault, why in not_compared:
            print("   {:5} {:24} {}".format("-", fault, why))
        table[case.name] = {"command": case.command_line(), "kind": case.kind, "exit": outcome[1],
                            "seconds": round(outcome[4], 2),
                            "cells": {fault: {"declared": d, "expected": e, "generic": g, "agrees": a, "note": n}
                                      for fault, d, e, g, a, n in rows},
                            "not_compared": dict(not_compared)}
    print()
    for name, why in not_judged:
        print("not judged: {}: {}".format(name, why))
    untranslated = [name for name, why in not_judged if why.startswith("UNTRANSLATED")]
    print("{} cases, {} cells compared, {} disagree; {} case(s) not judged; {:.1f} s with -j {}".format(
        len(cases), total, disagreeing, len(not_judged), wall, args.j))
    if args.table:
        pathlib.Path(args.table).write_text(json.dumps({"cases": table, "not_judged": dict(not_judged),
                                                        "seconds": round(wall, 1)}, indent=1) + "\n")
    return 1 if disagreeing or untranslated else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
