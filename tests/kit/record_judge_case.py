#!/usr/bin/env python3
"""Records a judge case: one fault's runs under a real checker, as
heapmark-check kept them, with the verdict it gave, in one small JSON file
that tests/kit/test_judge.py hands back to the judge.

  record_judge_case.py OUT.json --rule RULE --about TEXT [--package NAME]...
      [--leave-out-twin | --cut-stdout N] [--derived WHY] [--expect VERDICT
      --expect-says TEXT [--wrong WHY]] -- HEAPMARK-CHECK [OPTIONS] --only FAULT -- CHECKER...

It runs HEAPMARK-CHECK with --keep (every run's .out/.err/.status/.report and
.report-status) and --format json --output (the verdict), with TMPDIR in a
scratch directory of its own, and writes OUT.json with:
  rule, about        which rule of the judge the case is for, and how it
                     was recorded (what the checker does, and why)
  recorded           the date, the machine, and each --package's version
                     (the checker's, the C library's)
  command            the heapmark-check command, its paths as words
  fault, timeout     the fault, and --timeout (the judge quotes it)
  expect             the verdict, what it says and (varies) its counts, as
                     heapmark-check gave them
  clean              the clean program's runs under the checker
  neutral            the neutral control's runs under it
  clean_plain        the clean program's run without it
  plain              the fault's run without it
  twin               the fault's own twin's runs under it (where it has one)
  runs               the fault's runs under it
  clean_report       true where the checker reported the clean program
                     (exit 2): `expect` is what the command says of it as it
                     stops, `clean` the clean runs that ended, and there is
                     no plain, twin or runs
Each run: status (an int, "signal NAME", "timeout", or null when it could
not start), error (why not), stdout, stderr, report (lists of lines, whole)
and report_status.

The paths that differ from machine to machine are written as the words the
judge's normaliser puts in their place (RUN, PROGRAM, PROGRAM-DIR, TMP,
SOURCE.cpp, as a session does for each run), then --programs' directory as
PROGRAMS, the build directory as BUILD and the source tree as SOURCES, in
the outputs and in what the verdict says; the runs' Recordings are then
built with no paths.

The judge is then run on the file as written: where its verdict differs from
heapmark-check's (or from --expect's), the recorder says so and exits 1 (the
file is written, to look at).

A case may be derived from the recording, where no checker here reaches a
rule with real runs alone: --leave-out-twin (the twin's runs left out), or
--cut-stdout N (the standard output of the fault's runs under the checker
cut to its first N bytes), with --derived WHY, kept in the file.

--expect VERDICT --expect-says TEXT: the verdict the case should get, where
it is not heapmark-check's on the whole recording, which is then kept as
`recorded_expect`: for a derived case, or where the judge is wrong on it
(--wrong WHY, kept as `known_wrong`; the table test fails on the case until
the judge is put right).
"""

import argparse
import datetime
import glob
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile

import faults
from heapmark_check import judge, programs, verdicts
from heapmark_check.clean import recorded_clean_problem
from heapmark_check.statuses import EXIT_FALSE_POSITIVE

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_TREE = os.path.normpath(os.path.join(HERE, "..", ".."))


def option(argv, name):
    """The value of heapmark-check's option NAME in argv (before `--`), or None."""
    options = argv[:argv.index("--")] if "--" in argv else argv
    for index, arg in enumerate(options):
        if arg == name and index + 1 < len(options):
            return options[index + 1]
        if arg.startswith(name + "="):
            return arg.split("=", 1)[1]
    return None


def program_paths(command, argv, workdir):
    """{"clean", "fault", "twin", "neutral"} -> the path the session ran, as it finds them."""
    fault = option(argv, "--only")
    if option(argv, "--build"):
        layout = programs.Layout(programs.PLACES, os.path.join(workdir, "build"))
    elif option(argv, "--programs"):
        layout = programs.Layout(programs.PLACES, os.path.abspath(option(argv, "--programs")))
    else:
        directory = os.path.dirname(os.path.realpath(command))
        layout = programs.Layout.load(os.path.join(directory, programs.LAYOUT_FILE))
    return {"clean": layout.path("clean"), "fault": layout.path("fault", fault), "twin": layout.path("twin", fault),
            "neutral": layout.path("neutral")}


def replacements(label, fault, paths, workdir, build, programs_dir=None, scratch=None):
    """(path, word) pairs for one run's files, longest first, as the session
    gives the judge, then --programs' directory, the build and source
    directories and the recorder's own scratch directory (what is left of
    it where a tracer cuts a path short)."""
    name = label.rsplit(".", 1)[0]
    if name in ("control", "plain"):
        program, source = paths["clean"], "clean.cpp"
    elif name == "neutral":
        program, source = paths["neutral"], "neutral.cpp"
    elif name == fault + ".twin":
        program, source = paths["twin"], fault + ".cpp"
    else:
        program, source = paths["fault"], fault + ".cpp"
    pairs = [(program, "PROGRAM"), (os.path.dirname(program), "PROGRAM-DIR"), (source, "SOURCE.cpp")]
    if workdir:
        pairs += [(os.path.join(workdir, "runs", label), "RUN"), (workdir, "TMP")]
    pairs.sort(key=lambda pair: -len(pair[0]))
    return pairs + [(programs_dir, "PROGRAMS"), (build, "BUILD"), (SOURCE_TREE, "SOURCES"), (scratch, "SCRATCH")]


def replace(text, pairs):
    for path, word in pairs:
        if path:
            text = text.replace(path, word)
    return text


def read(path, default=b""):
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError:
        return default


def text_lines(data, pairs):
    # surrogateescape keeps any byte that is not UTF-8 through JSON and back.
    return replace(data.decode("utf-8", "surrogateescape"), pairs).splitlines(keepends=True)


def run_of(keep, label, pairs):
    base = os.path.join(keep, label)
    status_text = read(base + ".status").decode().rstrip("\n")
    error = None
    if status_text.startswith("not started: "):
        status, error = None, replace(status_text[len("not started: "):], pairs)
    elif re.fullmatch(r"-?\d+", status_text):
        status = int(status_text)
    else:
        status = status_text
    report_status = read(base + ".report-status", None)
    if report_status is not None:
        report_status = report_status.decode().strip()
        report_status = int(report_status) if re.fullmatch(r"-?\d+", report_status) else report_status
    return {"status": status, "error": error, "report_status": report_status,
            "stdout": text_lines(read(base + ".out"), pairs), "stderr": text_lines(read(base + ".err"), pairs),
            "report": text_lines(read(base + ".report"), pairs)}


def labels(keep, name):
    """NAME.1, NAME.2... as kept, in order."""
    found = []
    for path in glob.glob(os.path.join(keep, glob.escape(name) + ".*.status")):
        number = os.path.basename(path)[len(name) + 1:-len(".status")]
        if number.isdigit():
            found.append(int(number))
    return ["{}.{}".format(name, number) for number in sorted(found)]


def recording(run):
    """A judge.Recording of a run of a case file."""
    def data(lines):
        return "".join(lines).encode("utf-8", "surrogateescape")
    return judge.Recording(run["status"], data(run["stdout"]), data(run["stderr"]), data(run["report"]),
                           run["report_status"], run["error"])


def judged(case):
    """The judge's Outcome of a case file's fault; of a reported clean
    program, what the command says of it as it stops."""
    clean = [recording(run) for run in case["clean"]]
    neutral = [recording(run) for run in case.get("neutral", [])]
    if case.get("clean_report"):
        for run in clean:
            stop = recorded_clean_problem(run, recording(case["clean_plain"]))
            if stop is not None:
                return stop.outcome
        return verdicts.Outcome(verdicts.SILENT, "no clean run reported")
    twin = [recording(run) for run in case["twin"]] if case.get("twin") else None
    baseline = judge.Baseline.of_clean(clean, faults.PROGRAM_SAYS, neutral)
    return judge.judge_fault([recording(run) for run in case["runs"]], baseline, recording(case["plain"]),
                             recording(case["clean_plain"]), case["timeout"], twin)


def expectation(outcome):
    """An Outcome as a case file's `expect`."""
    expect = {"verdict": outcome.verdict.word, "says": outcome.says}
    if outcome.counts:
        expect["counts"] = {verdict.word: count for verdict, count in outcome.counts.items()}
    return expect


def package_version(name):
    query = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", name], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, universal_newlines=True)
    return "{} {}".format(name, query.stdout) if query.returncode == 0 else "{} (not installed)".format(name)


def main(argv):
    if "--" not in argv:
        sys.stderr.write(__doc__)
        return 2
    split = argv.index("--")
    parser = argparse.ArgumentParser(
        usage="record_judge_case.py OUT.json --rule RULE --about TEXT [...] -- HEAPMARK-CHECK ...")
    parser.add_argument("out")
    parser.add_argument("--rule", required=True)
    parser.add_argument("--about", required=True)
    parser.add_argument("--package", action="append", default=[])
    parser.add_argument("--leave-out-twin", action="store_true")
    parser.add_argument("--cut-stdout", metavar="N", type=int)
    parser.add_argument("--derived", metavar="WHY")
    parser.add_argument("--expect", metavar="VERDICT")
    parser.add_argument("--expect-says", metavar="TEXT")
    parser.add_argument("--wrong", metavar="WHY")
    args = parser.parse_args(argv[:split])
    if (args.expect is None) != (args.expect_says is None):
        parser.error("--expect and --expect-says go together")
    derived = args.leave_out_twin or args.cut_stdout is not None
    if derived != bool(args.derived):
        parser.error("--derived WHY goes with --leave-out-twin or --cut-stdout, and they with it")
    if (derived or args.wrong) and args.expect is None:
        parser.error("a derived case, or --wrong, needs --expect and --expect-says: the verdict it should get")
    command = argv[split + 1:]
    if "--" not in command or option(command, "--only") is None or "," in option(command, "--only"):
        parser.error("the heapmark-check command needs --only FAULT (one fault) and -- CHECKER")
    fault = option(command, "--only")
    timeout = float(option(command, "--timeout") or 120)
    scratch = os.path.realpath(tempfile.mkdtemp(prefix="record-judge-case."))
    try:
        keep = os.path.join(scratch, "keep")
        verdicts_file = os.path.join(scratch, "verdicts.json")
        tmp = os.path.join(scratch, "tmp")
        os.makedirs(tmp)
        split = command.index("--")
        full = command[:split] + ["--keep", keep, "--format", "json", "--output", verdicts_file] + command[split:]
        ran = subprocess.run(full, env=dict(os.environ, TMPDIR=tmp), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        sys.stderr.write(ran.stdout + ran.stderr)
        try:
            with open(verdicts_file) as file:
                document = json.load(file)
            # A reported clean program stops the command before any fault runs.
            clean_report = ran.returncode == EXIT_FALSE_POSITIVE
            outcome = document["control"] if clean_report else document["faults"][fault]
        except (OSError, ValueError, KeyError, TypeError):
            sys.stderr.write("record_judge_case: heapmark-check gave no verdict on {} (exit {})\n".format(
                fault, ran.returncode))
            return 1
        # The session's temporary directory, gone now, named in what the runs said.
        everything = b"".join(read(path) for path in glob.glob(os.path.join(keep, "*")))
        found = set(re.findall(re.escape(os.path.realpath(tmp)).encode() + rb"/heapmark-check\.[A-Za-z0-9_]+",
                               everything))
        if len(found) > 1:
            sys.stderr.write("record_judge_case: more than one temporary directory named: {}\n".format(found))
            return 1
        workdir = found.pop().decode() if found else os.path.join(os.path.realpath(tmp), "heapmark-check.unnamed")
        paths = program_paths(command[0], command, workdir)
        build = os.path.dirname(os.path.realpath(command[0]))
        programs_dir = os.path.abspath(option(command, "--programs")) if option(command, "--programs") else None

        def runs(name):
            return [run_of(keep, label, replacements(label, fault, paths, workdir, build, programs_dir, scratch))
                    for label in labels(keep, name)]

        fault_pairs = replacements(fault + ".1", fault, paths, workdir, build, programs_dir, scratch)
        case = {
            "rule": args.rule,
            "about": args.about,
            "recorded": {"date": datetime.date.today().isoformat(),
                         "machine": "{} {}".format(platform.machine(), platform.platform()),
                         "packages": [package_version(name) for name in args.package + ["libc6"]]},
            "command": ["heapmark-check"] + [replace(arg, fault_pairs) for arg in command[1:]],
            "fault": fault,
            "timeout": timeout,
            "expect": dict({"verdict": outcome["verdict"], "says": replace(outcome.get("says", ""), fault_pairs)},
                           **({"counts": outcome["counts"]} if outcome.get("counts") else {})),
            "clean": runs("control"),
            "neutral": runs("neutral"),
            "clean_plain": (runs("plain") or [None])[0],
        }
        if clean_report:
            case["clean_report"] = True
            if derived:
                sys.stderr.write("record_judge_case: a reported clean program has no fault's runs to derive from\n")
                return 1
            if case["clean_plain"] is None:
                sys.stderr.write("record_judge_case: the clean program's run without the checker did not end before"
                                 " the command stopped\n")
                return 1
        else:
            case["plain"] = runs(fault + ".plain")[0]
            case["runs"] = runs(fault)
            twin = runs(fault + ".twin")
            if twin and not args.leave_out_twin:
                case["twin"] = twin
        recorded = case["expect"]
        if args.cut_stdout is not None:
            for run in case["runs"]:
                run["stdout"] = "".join(run["stdout"])[:args.cut_stdout].splitlines(keepends=True)
        if derived:
            case["derived"] = args.derived
        elif expectation(judged(case)) != recorded:
            sys.stderr.write("record_judge_case: the judge on the file says {}, not as heapmark-check did\n".format(
                judged(case)))
            return 1
        if args.expect is not None:
            case["expect"] = {"verdict": args.expect, "says": args.expect_says}  # never varies: one run
            if case["expect"] != recorded:
                case["recorded_expect"] = recorded
        if args.wrong:
            case["known_wrong"] = args.wrong
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        with open(args.out, "w") as file:
            json.dump(case, file, indent=1, ensure_ascii=True)
            file.write("\n")
        got = judged(case)
        print("{}: {} {} | {}".format(args.out, "the clean program" if clean_report else fault,
                                      case["expect"]["verdict"], case["expect"]["says"]))
        right = expectation(got) == case["expect"]
        if right and args.wrong:
            sys.stderr.write("record_judge_case: the judge gets the case right, {}: not wrong\n".format(got))
            return 1
        if not right and not args.wrong:
            sys.stderr.write("record_judge_case: the judge on the file says {}, not the expected\n".format(got))
            return 1
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
