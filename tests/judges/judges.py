#!/usr/bin/env python3
"""Two judges of the same runs must agree: each checker case's declared
verdicts (its `# VERDICT:` lines, which FileCheck holds to the checker's exact
words) and heapmark-check's generic verdicts (one rule for every checker: the
exit status, and what differs from a clean run).

For every case that can run in this build (lit's own reading of its REQUIRES
and UNSUPPORTED lines against the build's lit.site.cfg.py), it reads the runs
the case's lit tests recorded (tools/heapmark_tools/recordings.py): each fault's
transcript, the one FileCheck read, its own twin's, the clean program's
three under the same fault command, the neutral control's two, and the
runs without any checker
(plain_runs.py). It judges them with heapmark-check's own judge
(kit/heapmark_check/judge.py) and compares the verdicts cell by cell; it
runs no checker itself. A recording that is missing, or older than its
case or its program, fails the case's cells.

A cell agrees when the generic judge says the declared verdict, or what the
case's `# GENERIC:` line for that fault says it says instead
(tools/heapmark_tools/verdicts.py); a declared `varies` agrees with any of its
outcomes. A GENERIC line that no longer holds is a disagreement too: its
reason would be stale.

With --builds, it judges instead the cases this build cannot run but which
name a build of their own (`# GENERIC-BUILD:`, the sanitizers): it runs
heapmark-check --build of that line on each (cases.py translates the fault
command), as there are no recordings of them here.

Not compared, and listed as such: faults the case declares no verdict on yet,
faults it declares not-run, and cases that say `# GENERIC: none`.

usage: judges.py --lit LIT_PY --checkers BUILD/tests/checkers --recordings BUILD/tests/lit
                 --plain DIR [--case NAME,...] [--table FILE]
       judges.py --builds --heapmark-check PATH --lit LIT_PY --checkers BUILD/tests/checkers
                 [-j N] [--case NAME,...] [--timeout SECONDS] [--table FILE] [--keep DIR]
Exits 0 when every compared cell agrees, 1 when one does not, 2 on a usage
or set-up error, 77 when no case can be judged in this build (a skip).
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
import time

import faults
from heapmark_check import judge as generic_judge
from heapmark_check import run_output
from heapmark_tools import cases as checker_cases
from heapmark_tools import fault_command, recordings, verdicts

ROOT = pathlib.Path(__file__).resolve().parents[2]

SKIP = 77
# the recorder's limit on a run (tests/checkers/record.cpp), which a recorded timeout ran into.
RECORD_TIMEOUT = 120


def expected(case, fault, verdict):
    """The verdicts heapmark-check may give, and the GENERIC line that says so, if any."""
    generic = verdicts.resolve_generic(case.generic, fault, case.kind)
    if generic is not None:
        return generic.verdicts, generic
    if verdict.verdict == "varies":
        return ["varies"] + [outcome for outcome, _ in verdict.outcomes], None
    return [verdict.verdict], None


class Recorded:
    """Reads a case's recorded runs as the judge's Recordings."""

    def __init__(self, case, exec_root_base, plain_dir):
        self.case = case
        self.exec_root_base = exec_root_base
        self.plain_dir = plain_dir
        self.case_time = os.path.getmtime(case.path)

    def load(self, path, program, run_path=None, source=None):
        """The Recording of a transcript, with the paths of its own run
        (its %t, the program, the program's source) put in words, as
        heapmark-check does with the paths of the runs it starts."""
        status, stdout, stderr = recordings.read(path)
        made = os.path.getmtime(path)
        for newer in ([self.case.path] if run_path else []) + [program]:
            if os.path.getmtime(newer) > made:
                raise recordings.Unreadable("{} is older than {}: the run was not recorded again".format(path, newer))
        paths = [(program, "PROGRAM"), (source or os.path.basename(program), "SOURCE.cpp")]
        if run_path:
            paths += [(run_path, "RUN/report"), (os.path.dirname(run_path), "RUN")]
        paths.sort(key=lambda pair: -len(pair[0]))
        # As heapmark-check reads a run's output: of a long transcript
        # (memcheck's malloc trace of use-after-reuse, 9.5 MB) the judge
        # sees what it would see of that run.
        return generic_judge.Recording(status, run_output.bounded(stdout), run_output.bounded(stderr), paths=paths)

    def checked(self, base, program, source):
        return self.load(recordings.transcript(base), program, recordings.run_path(base), source)

    def plain(self, name, program, source):
        return self.load(os.path.join(self.plain_dir, name + ".all"), program, source=source)

    def base(self, name):
        return recordings.output_base(self.exec_root_base, self.case.name, name)


def clean_problem(control):
    """Why the clean program's recorded runs under the checker are not
    clean ones (heapmark-check would stop there: a false positive), or None."""
    for number, run in enumerate(control, 1):
        if run.status != 0 or run.stdout.count(generic_judge.CLEAN_OUTPUT) != 1:
            return "the clean program's run {} under the checker is not a clean one ({}{})".format(
                number, generic_judge.describe(run.status),
                "" if run.stdout.count(generic_judge.CLEAN_OUTPUT) == 1 else ", its 20 bytes not there once")
    return None


def judge_recorded(case, exec_root_base, plain_dir):
    """({fault: (verdict, says)} of the compared faults, None) by the
    generic judge on the case's recordings; (None, why) where it cannot."""
    recorded = Recorded(case, exec_root_base, plain_dir)
    config = case.config
    clean = config.heapmark_program
    clean_source = str(ROOT / "src" / "main.cpp")
    compared, _ = case.compared_faults()
    try:
        control = [recorded.checked(recorded.base(recordings.control_name(number)), clean,
                                    clean_source)
                   for number in range(1, recordings.CONTROL_RUNS + 1)]
        problem = clean_problem(control)
        if problem:
            return None, problem
        clean_plain = recorded.plain(recordings.CLEAN, clean, clean_source)
        neutral = [recorded.checked(recorded.base(recordings.neutral_name(number)), config.heapmark_neutral,
                                    "neutral.cpp")
                   for number in range(1, recordings.NEUTRAL_RUNS + 1)]
        baseline = generic_judge.Baseline.of_clean(control, faults.PROGRAM_SAYS, neutral)
        got = {}
        for fault, _ in compared:
            program = case.faults[fault]
            source = fault + ".cpp"
            runs = [recorded.checked(recorded.base(fault), program, source)]
            twin = None
            if fault in faults.TWIN_IDS:
                twin = [recorded.checked(recorded.base(recordings.twin_name(fault)), config.heapmark_twins[fault],
                                         source)]
            plain = recorded.plain(fault, program, source)
            outcome = generic_judge.judge_fault(runs, baseline, plain, clean_plain, RECORD_TIMEOUT, twin)
            got[fault] = (outcome.verdict.word, outcome.says)
    except recordings.Unreadable as why:
        return None, "cannot judge the recorded runs: {}".format(why)
    return got, None


def run_built(case, heapmark_check, jobs, timeout, keep):
    """heapmark-check --build on a case: (command, status, {fault: (verdict,
    says)} or None, why not, seconds)."""
    compared, _ = case.compared_faults()
    options = ["--format", "json", "-j", str(jobs), "--timeout", str(timeout),
               "--only", ",".join(fault for fault, _ in compared)]
    if keep:
        options += ["--keep", os.path.join(keep, case.name)]
    command = case.command(heapmark_check, options)
    started = time.monotonic()
    try:
        run = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=case.environment(), timeout=timeout * 4 * (len(compared) + 2))
    except subprocess.TimeoutExpired:
        return command, "timeout", None, "heapmark-check itself did not end", time.monotonic() - started
    seconds = time.monotonic() - started
    try:
        result = json.loads(run.stdout.decode("utf-8", "replace"))
    except ValueError:
        result = None
    stderr = run.stderr.decode("utf-8", "replace")
    if result is None or "faults" not in result:
        return command, run.returncode, None, "heapmark-check exited {} without a JSON verdict: {}".format(
            run.returncode, stderr.strip()[-400:]), seconds
    got = {fault: (cell.get("verdict", "missing"), cell.get("says", "")) for fault, cell in result["faults"].items()}
    why = "heapmark-check exited {}: {}".format(run.returncode, " ".join(result.get("notes", []))[:300])
    return command, run.returncode, got, why, seconds


def judge(case, got, failure):
    """(rows, disagreements, faults not compared) for one case: rows of
    (fault, declared, expected, the generic verdict, agrees, note). got:
    {fault: (verdict, says)}, or None with why in failure."""
    compared, not_compared = case.compared_faults()
    rows, disagreements = [], 0
    if got is None:
        return [(fault, verdict.verdict, "-", "-", False, failure) for fault, verdict in compared], len(compared), \
            not_compared
    for fault, verdict in compared:
        expected_verdicts, generic = expected(case, fault, verdict)
        word, says = got.get(fault, ("missing", ""))
        agrees = word in expected_verdicts
        note = ""
        if generic is not None:
            note = "GENERIC: " + generic.why
            declared_too = verdict.verdict in generic.verdicts or any(
                outcome in generic.verdicts for outcome, _ in verdict.outcomes)
            if not declared_too and (word == verdict.verdict or word in [o for o, _ in verdict.outcomes]):
                note = "the GENERIC line is stale: the generic judge says the declared verdict now"
                agrees = False
        elif fault not in got:
            note = "not run: " + failure
        elif not agrees:
            note = "the generic judge: " + (says[:160] if says else "(nothing)")
        if not agrees:
            disagreements += 1
        rows.append((fault, verdict.verdict, "/".join(expected_verdicts), word, agrees, note))
    return rows, disagreements, not_compared


def untranslated(case):
    return "UNTRANSLATED (the case needs a `# GENERIC: none | why` line): " + case.untranslatable


def select_cases(args, runnable, skipped, wanted):
    """(cases to judge, [(case name, why not judged)])."""
    cases, not_judged = [], []
    if not args.builds:
        for name in sorted(runnable):
            if wanted and name not in wanted:
                continue
            path, config = runnable[name]
            text = pathlib.Path(path).read_text()
            if "# FAULT-STEP:" not in text or "# VERDICT:" not in text or not config.test_format.faults:
                continue
            case = checker_cases.Case(name, path, config)
            if case.none is not None:
                not_judged.append((name, "GENERIC none: " + case.none))
            elif case.untranslatable is not None:
                # A fault command heapmark-check cannot run must say so in the case.
                not_judged.append((name, untranslated(case)))
            else:
                cases.append(case)
        for name in sorted(skipped):
            if not wanted or name in wanted:
                not_judged.append((name, "not run in this build: " + skipped[name]))
        return cases, not_judged
    for name in sorted(skipped):
        if wanted and name not in wanted:
            continue
        case = checker_cases.built_case(name, runnable)
        if case is None:
            not_judged.append((name, "not run in this build: " + skipped[name]))
        elif not shutil.which(shlex.split(case.build_command)[0]):
            not_judged.append((name, "its GENERIC-BUILD compiler is missing: " + shlex.split(case.build_command)[0]))
        elif case.untranslatable is not None:
            not_judged.append((name, untranslated(case)))
        else:
            # Judged on programs heapmark-check builds itself, with this
            # build's tools on the PATH.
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
    return cases, not_judged


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lit", required=True)
    parser.add_argument("--checkers", required=True, help="the build's tests/checkers directory")
    parser.add_argument("--recordings", help="the lit trees of the cases' faults (the build's tests/lit)")
    parser.add_argument("--plain", help="the runs without a checker (plain_runs.py's directory)")
    parser.add_argument("--case", default="", help="only these cases")
    parser.add_argument("--table", help="write the cells as JSON here")
    parser.add_argument("--builds", action="store_true",
                        help="judge the cases this build cannot run but which name a build of their own"
                             " (# GENERIC-BUILD:) on heapmark-check's --build of it")
    parser.add_argument("--heapmark-check", help="with --builds")
    parser.add_argument("-j", type=int, default=len(os.sched_getaffinity(0)),
                        help="with --builds: runs at once, in all (default: the CPUs it may run on)")
    parser.add_argument("--timeout", type=int, default=120, help="with --builds: per run")
    parser.add_argument("--keep", help="with --builds: heapmark-check's --keep, a directory per case")
    args = parser.parse_args(argv[1:])
    if args.builds and (not args.heapmark_check or not os.access(args.heapmark_check, os.X_OK)):
        print("judges.py: heapmark-check not found at {}".format(args.heapmark_check))
        return 2
    if not args.builds and not (args.recordings and args.plain):
        print("judges.py: --recordings and --plain name the recorded runs")
        return 2

    runnable, skipped = checker_cases.runnable_cases(args.lit, args.checkers)
    wanted = [name for name in args.case.split(",") if name]
    for name in wanted:
        if name not in runnable and name not in skipped:
            print("judges.py: no such case: " + name)
            return 2
    cases, not_judged = select_cases(args, runnable, skipped, wanted)
    if not cases:
        print("skipped: no case with a fault command can be judged in this build")
        for name, why in not_judged:
            print("  {}: {}".format(name, why))
        return SKIP

    started = time.monotonic()
    outcomes = {}
    if args.builds:
        # Cases side by side, each heapmark-check running two of its programs
        # at once: its builds and control run come first, and the other
        # cases fill that gap.
        jobs_per_case = min(2, args.j)
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.j // jobs_per_case)) as pool:
            futures = {pool.submit(run_built, case, args.heapmark_check, jobs_per_case, args.timeout, args.keep): case
                       for case in cases}
            for future in concurrent.futures.as_completed(futures):
                command, status, got, why, seconds = future.result()
                outcomes[futures[future].name] = (got, why, "{:.1f} s, heapmark-check --build exit {}".format(
                    seconds, status))
    else:
        for case in cases:
            case_started = time.monotonic()
            got, why = judge_recorded(case, args.recordings, args.plain)
            outcomes[case.name] = (got, why, "its recorded runs, {:.2f} s".format(time.monotonic() - case_started))
    wall = time.monotonic() - started

    total, disagreeing, table = 0, 0, {}
    for case in cases:
        got, why, how = outcomes[case.name]
        rows, disagreements, not_compared = judge(case, got, why)
        total += len(rows)
        disagreeing += disagreements
        print("== {} ({} build; {})".format(case.name, case.kind, how))
        print("   " + case.command_line())
        for fault, declared, expected_verdicts, word, agrees, note in rows:
            print("   {:5} {:24} declared {:8} generic {:8}{}".format(
                "ok" if agrees else "DIFF", fault, declared, word, ("  " + note) if note else ""))
        for fault, why_not in not_compared:
            print("   {:5} {:24} {}".format("-", fault, why_not))
        table[case.name] = {"command": case.command_line(), "kind": case.kind, "how": how,
                            "cells": {fault: {"declared": d, "expected": e, "generic": g, "agrees": a, "note": n}
                                      for fault, d, e, g, a, n in rows},
                            "not_compared": dict(not_compared)}
    print()
    for name, why in not_judged:
        print("not judged: {}: {}".format(name, why))
    untranslated_cases = [name for name, why in not_judged if why.startswith("UNTRANSLATED")]
    print("{} cases, {} cells compared, {} disagree; {} case(s) not judged; {:.1f} s".format(
        len(cases), total, disagreeing, len(not_judged), wall))
    if args.table:
        pathlib.Path(args.table).write_text(json.dumps({"cases": table, "not_judged": dict(not_judged),
                                                        "seconds": round(wall, 1)}, indent=1) + "\n")
    return 1 if disagreeing or untranslated_cases else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
