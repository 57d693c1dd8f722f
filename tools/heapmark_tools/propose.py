#!/usr/bin/env python3
"""Proposes a checker case's verdict lines on the faults it declares nothing
on yet, from the runs its faults test recorded in a build, for a person to
read, correct and commit.

For each such fault it judges the recorded run with heapmark-check's own
judge against the fault's twin's run (or the clean program's), proposes the
verdict that judge gives, and for caught, shown or plain the lines the run
has that the twin's has not, as the fault's own check lines. Then it holds
the case, with the proposal in it, to the recorded run as the faults test
would: FileCheck with the verdict's prefixes must pass, and for a verdict
other than silent, the SILENT lines must not match. A proposal that fails
that is printed with why: the case's shared lines do not fit this fault (a
silence whose heap summary counts other calls, say), which the person
mends by hand.

Run the faults test first, so that the runs are recorded (it records the
run of a fault the case declares nothing on, then fails saying so):

  ctest --test-dir build/release -R '^checkers/NAME/faults$'
  tools/run propose build/release NAME...

usage: tools/run propose BUILD [CASE...] [--fault ID,...] [--kind] [--write] [--verify]
  CASE     case names (default: every case with a fault command this build runs)
  --fault  propose for these faults, declared or not (default: the undeclared)
  --kind   propose for this build's runtime kind only (FAULT/KIND lines); with
           --fault, also for a fault declared for all kinds whose declaration
           does not hold on this build's run
  --write  insert the proposals that hold into the case files; print the rest
  --verify check the verdicts the case declares (on the faults chosen, or on
           all) on the recorded runs, as the faults test does, running nothing
Exits 0 when every proposal holds on its recorded run, 1 when one does not,
2 on a usage error.
"""

import argparse
import importlib.util
import os
import pathlib
import re
import subprocess
import sys
import tempfile

import faults
from heapmark_check import judge as generic_judge
from heapmark_tools import cases as checker_cases
from heapmark_tools import recordings, verdicts

ROOT = pathlib.Path(__file__).resolve().parents[2]


def judges_module():
    """The two judges' test (tests/judges/judges.py), a script of the tests:
    its reading of a case's recorded runs is the one proposals are made from."""
    spec = importlib.util.spec_from_file_location("judges", str(ROOT / "tests" / "judges" / "judges.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


judges = judges_module()

# The most lines of its own a proposal checks: enough to say what the checker
# found and where, few enough to read.
MOST_LINES = 3
# What varies from run to run in a checker's line, and the FileCheck pattern
# that matches it: addresses, process ids, counts of bytes and blocks that
# follow the runtime's own allocations (76,928 bytes), times, numbers of
# five digits or more (a clock's seconds, an allocator's statistics), thread
# ids in brackets, spaces that align.
VARYING = [(re.compile(r"0x[0-9a-fA-F]+"), "{{0x[0-9a-fA-F]+}}"),
           (re.compile(r"==\d+=="), "=={{[0-9]+}}=="),
           (re.compile(r"\b\d{1,3}(,\d{3})+\b"), "{{[0-9,]+}}"),
           (re.compile(r"\b\d+\.\d+\b"), "{{[0-9.]+}}"),
           (re.compile(r"\b\d{5,}\b"), "{{[0-9]+}}"),
           (re.compile(r"\[ *\d+\]"), "[{{ *[0-9]+}}]"),
           (re.compile(r"  +"), "{{ +}}")]


def pattern(raw):
    """A raw line of a checker's as a FileCheck pattern: what varies from run
    to run matched by a regular expression, the rest literal."""
    text = raw.strip()
    pieces, last = [], 0
    spans = []
    for regex, replacement in VARYING:
        for match in regex.finditer(text):
            spans.append((match.start(), match.end(), replacement))
    spans.sort()
    for start, end, replacement in spans:
        if start < last:
            continue
        pieces.append(text[last:start].replace("{{", "{{[{][{]}}").replace("[[", "{{[[][[]}}"))
        pieces.append(replacement)
        last = end
    pieces.append(text[last:].replace("{{", "{{[{][{]}}").replace("[[", "{{[[][[]}}"))
    # A frame's program counter and a line's source position vary between builds.
    return re.sub(r"#(\d+) {{0x\[0-9a-fA-F\]\+}}", r"#\1 {{.*}}", "".join(pieces))


def own_lines(run, baseline):
    """The lines of the run that its twin's (or the clean program's) runs do
    not have, most telling first, at most MOST_LINES, in the run's order."""
    new, _ = baseline.difference(run)
    said = [raw for stream, _, raw in new if stream != "program"]
    best = [raw for raw in said if generic_judge.telling(raw) == 3]
    chosen = (best or [raw for raw in said if generic_judge.telling(raw) >= 2])[:MOST_LINES]
    return [raw for raw in said if raw in chosen]


LINE_PREFIX = re.compile(r"^# ([A-Z0-9+-]+?)(-NOT|-NEXT|-SAME|-DAG|-EMPTY)?:")


class Proposal:
    def __init__(self, fault, kind, verdict, says, lines):
        self.fault = fault
        self.kind = kind
        self.verdict = verdict
        self.says = says
        self.lines = lines
        self.own = []  # the check lines of the fault's own, as proposed
        self.text = None  # the case's text with the proposal in it
        self.how = ""
        self.holds = None
        self.why = ""
        self.generic = None  # heapmark-check's verdict, where the case's differs

    def declaration(self):
        name = self.fault + ("" if self.kind == "all" else "/" + self.kind)
        says = " | " + re.sub(r"0x[0-9a-fA-F]+", "0x...", " ".join(self.says.split())) \
            if self.says and self.verdict != "silent" else ""
        return "# VERDICT: {:<21} {}{}".format(name, self.verdict, says)

    def prefix(self):
        return verdicts.Verdict(self.fault, self.kind, self.verdict, [], "").prefix_base()


def declared_lines(text, proposal):
    """The case's lines with the proposal's VERDICT line after the last one."""
    lines = text.split("\n")
    last_verdict = max(i for i, line in enumerate(lines) if line.startswith("# VERDICT:"))
    lines.insert(last_verdict + 1, proposal.declaration())
    return lines


def candidates(text, proposal):
    """(how, the case's text with the proposal in it, the lines of its own)
    to try, in order: the run's own lines, at each place among the verdict's
    shared lines and the siblings' (FileCheck reads a prefix's lines in the
    file's order); then for each other fault the case gives the same
    verdict, its lines copied for this one, each beside its original (a
    sibling whose lines fit: a run that ends by a signal, in no words)."""
    lines = declared_lines(text, proposal)
    if proposal.verdict == "silent":
        yield "the case's SILENT lines", "\n".join(lines), []
        return
    declared = verdicts.parse("\n".join(lines), "case", complete=False)
    siblings = [v.prefix_base() for v in declared.values()
                if v.verdict == proposal.verdict and v.fault != proposal.fault and v.kind == "all"]
    own_prefix = proposal.prefix()
    own = ["# {}: {}".format(own_prefix, pattern(generic_judge.words(raw))) for raw in proposal.lines]
    if own:
        shared = proposal.verdict.upper()
        places = [i for i, line in enumerate(lines)
                  if LINE_PREFIX.match(line) and LINE_PREFIX.match(line).group(1) in [shared] + siblings]
        # The last place first: the new lines after those there are.
        for place in list(reversed(places)) + [len(lines) - 1]:
            yield "the run's own lines", "\n".join(lines[:place + 1] + own + lines[place + 1:]), own
    for sibling in siblings:
        copied, own = [], []
        for line in lines:
            copied.append(line)
            match = LINE_PREFIX.match(line)
            if match and match.group(1) == sibling:
                new = "# " + own_prefix + line[len("# " + sibling):]
                copied.append(new)
                own.append(new)
        if own:
            yield "the lines of {}, copied".format(sibling.lower()), "\n".join(copied), own


def generic_line(proposal):
    """The GENERIC line of a proposal whose case's silence holds where
    heapmark-check sees more: what it sees, for the person to say why."""
    kind = "" if proposal.kind == "all" else "/" + proposal.kind
    says = re.sub(r"0x[0-9a-fA-F]+", "0x...", re.sub(r"/\S*/", "", " ".join(proposal.says.split())))
    return "# GENERIC: {}{} {} | heapmark-check sees `{}` beside the twin's run, which the case's SILENT lines" \
        " do not look at".format(proposal.fault, kind, proposal.generic, says)


def with_generic(text, proposal):
    """The case's text with the proposal's GENERIC line after its last one,
    or after its fault command."""
    lines = text.split("\n")
    after = [i for i, line in enumerate(lines) if line.startswith("# GENERIC:")] or \
        [i for i, line in enumerate(lines) if line.startswith(("# FAULT-STEP:", "# GENERIC-BUILD:"))]
    lines.insert(after[-1] + 1, generic_line(proposal))
    return "\n".join(lines)


def settle(text, proposal, config, transcript):
    """Takes the first candidate that holds on the recorded run; where none
    does and the case's silence holds, proposes silent, with heapmark-check's
    verdict for a GENERIC line."""
    first_why = None
    for how, candidate, own in candidates(text, proposal):
        holds, why = check(candidate, proposal, config, transcript)
        if holds:
            proposal.text, proposal.own, proposal.how, proposal.holds = candidate, own, how, True
            return
        first_why = first_why or why
    if proposal.verdict != "silent":
        silent = Proposal(proposal.fault, proposal.kind, "silent", "", [])
        candidate = "\n".join(declared_lines(text, silent))
        if check(candidate, silent, config, transcript)[0]:
            proposal.generic = proposal.verdict
            proposal.verdict, proposal.text, proposal.own, proposal.holds = "silent", candidate, [], True
            proposal.how = "the case's SILENT lines; heapmark-check says {}".format(proposal.generic)
            return
    proposal.holds, proposal.why = False, first_why or "no lines of its own to check"


def check(text, proposal, config, transcript):
    """Whether the case's text, the proposal in it, holds on the recorded
    run as its faults test holds it: (holds, why not)."""
    declared = verdicts.parse(text, "case", complete=False)
    verdict = verdicts.resolve(declared, proposal.fault, config.test_format.runtime_kind)
    missing = verdicts.missing_lines(text, verdict)
    if missing:
        return False, missing
    build_prefixes = config.test_format.build_prefixes
    with tempfile.NamedTemporaryFile("w", suffix=".test", delete=False) as file:
        file.write(text)
        path = file.name
    try:
        def filecheck(prefixes):
            prefixes = prefixes + [prefixes[0] + "-" + prefix for prefix in build_prefixes]
            return subprocess.run([config.heapmark_filecheck, path, "--input-file=" + transcript,
                                   "--allow-unused-prefixes", "--check-prefixes=" + ",".join(prefixes)],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        runs = [filecheck(prefixes) for prefixes in verdicts.check_prefix_sets(verdict, text)]
        if all(run.returncode != 0 for run in runs):
            return False, "FileCheck: " + runs[0].stdout.strip().split("\n")[0][:300]
        if verdict.verdict in ("caught", "shown", "plain") and verdicts.has_lines(text, "SILENT"):
            if filecheck(["SILENT"]).returncode == 0:
                return False, "the case's SILENT lines match the run too: its own lines could be a clean run's"
    finally:
        os.unlink(path)
    return True, ""


class Recorded(judges.Recorded):
    """The case's recorded runs, whatever the case's file says since: a
    person edits it between the runs and the proposals. A run older than its
    program is still refused."""

    def load(self, path, program, run_path=None, source=None):
        case_path, self.case.path = self.case.path, program
        try:
            return super().load(path, program, run_path, source)
        finally:
            self.case.path = case_path


def propose_case(case, build_tests, chosen, per_kind, verify=False):
    """The proposals for one case, each checked; (proposals, why none)."""
    plain_dir = os.path.join(build_tests, "judges", "plain")
    recorded = Recorded(case, os.path.join(build_tests, "lit"), plain_dir if os.path.isdir(plain_dir) else None)
    config = case.config
    clean_source = str(ROOT / "src" / "main.cpp")
    if config.test_format.recorded:
        try:
            control = [recorded.checked(recorded.base(recordings.control_name(number)), config.heapmark_program,
                                        clean_source) for number in range(1, recordings.CONTROL_RUNS + 1)]
            neutral = [recorded.checked(recorded.base(recordings.neutral_name(number)), config.heapmark_neutral,
                                        "neutral.cpp") for number in range(1, recordings.NEUTRAL_RUNS + 1)]
        except recordings.Unreadable as why:
            return [], "the clean program's runs are not recorded: {}".format(why)
    else:
        # A build that records no clean runs (a sanitizer's, one behind an
        # emulator): its cases' clean run is the program's output alone, and
        # no twin's is recorded either.
        control = [generic_judge.Recording(0, generic_judge.CLEAN_OUTPUT)] * recordings.CONTROL_RUNS
        neutral = []
    problem = judges.clean_problem(control)
    if problem:
        return [], problem
    baseline = generic_judge.Baseline.of_clean(control, faults.PROGRAM_SAYS, neutral)
    proposals = []
    for fault in case.faults:
        if chosen and fault not in chosen:
            continue
        declared = verdicts.resolve(case.declared, fault, case.kind)
        if declared is not None and declared.verdict != "not-run" and verify:
            proposal = Proposal(fault, declared.kind, declared.verdict, declared.says, [])
            proposal.how = "the case as it stands"
            proposal.holds, proposal.why = check(case.text, proposal, config, recordings.transcript(
                recorded.base(fault)))
            proposals.append(proposal)
            continue
        if declared is not None and (not chosen or verify or not per_kind or declared.kind == case.kind):
            continue
        if declared is not None and declared.verdict != "not-run":
            # With --kind, a fault whose declaration does not hold on this
            # build's run gets one for this build's kind.
            holds, _ = check(case.text, Proposal(fault, declared.kind, declared.verdict, declared.says, []), config,
                             recordings.transcript(recorded.base(fault)))
            if holds:
                continue
        source = fault + ".cpp"
        program = case.faults[fault]
        kind = case.kind if per_kind else "all"
        base = recorded.base(fault)
        try:
            run = recorded.load(recordings.transcript(base), program, recordings.run_path(base), source)
            against = baseline
            if fault in faults.TWIN_IDS and config.test_format.recorded:
                twin = [recorded.checked(recorded.base(recordings.twin_name(fault)), config.heapmark_twins[fault],
                                         source)]
                problem = generic_judge.twin_problem(twin, baseline, judges.RECORD_TIMEOUT)
                if problem is not None:
                    proposal = Proposal(fault, kind, "not-run", problem.says, [])
                    proposal.holds, proposal.why = False, "its twin does not run cleanly: " + problem.says
                    proposals.append(proposal)
                    continue
                against = baseline.of_twin(twin)
            if recorded.plain_dir and config.test_format.recorded:
                plain = recorded.plain(fault, program, source)
                clean_plain = recorded.plain(recordings.CLEAN, config.heapmark_program, clean_source)
            else:
                plain = clean_plain = generic_judge.Recording(0, generic_judge.CLEAN_OUTPUT)
            outcome = generic_judge.judge_run(run, against, plain, clean_plain, judges.RECORD_TIMEOUT)
        except recordings.Unreadable as why:
            proposal = Proposal(fault, kind, "?", "", [])
            proposal.holds, proposal.why = False, "no recorded run: {}".format(why)
            proposals.append(proposal)
            continue
        word = outcome.verdict.word
        if word not in ("caught", "shown", "silent", "plain"):
            word = "silent"
        proposal = Proposal(fault, kind, word, outcome.says, own_lines(run, against))
        settle(case.text, proposal, config, recordings.transcript(base))
        proposals.append(proposal)
    return proposals, None


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("cases", nargs="*")
    parser.add_argument("--fault", default="")
    parser.add_argument("--kind", action="store_true")
    parser.add_argument("--write", action="store_true")
    parser.add_argument("--verify", action="store_true", help="check the declared verdicts on the recorded runs")
    args = parser.parse_args(argv[1:])
    build = pathlib.Path(args.build).resolve()
    lit_py = None
    cache = build / "CMakeCache.txt"
    if cache.exists():
        match = re.search(r"^HEAPMARK_LIT:FILEPATH=(.*)$", cache.read_text(), re.MULTILINE)
        lit_py = match.group(1) if match else None
    lit_py = lit_py or "/usr/lib/llvm-14/build/utils/lit/lit.py"
    chosen = [fault for fault in args.fault.split(",") if fault]
    for fault in chosen:
        if fault not in faults.IDS:
            print("propose: no such fault: " + fault)
            return 2
    runnable, skipped = checker_cases.runnable_cases(lit_py, str(build / "tests" / "checkers"))
    names = args.cases or sorted(runnable)
    failed = 0
    for name in names:
        if name not in runnable:
            print("== {}: not run in this build: {}".format(name, skipped.get(name, "no such case")))
            continue
        path, config = runnable[name]
        case = checker_cases.Case(name, path, config)
        if "# FAULT-STEP:" not in case.text or not case.faults:
            continue
        proposals, why = propose_case(case, str(build / "tests"), chosen, args.kind, args.verify)
        print("== {} ({} build)".format(name, case.kind))
        if why:
            print("   " + why)
            failed += 1
            continue
        text = case.text
        for proposal in proposals:
            mark = "holds, by " + proposal.how if proposal.holds else "DOES NOT HOLD: " + proposal.why
            print("   {} {}: {}".format(proposal.fault, proposal.verdict, mark))
            print("      " + proposal.declaration())
            if proposal.generic:
                print("      " + generic_line(proposal))
            for line in proposal.own:
                print("      " + line)
            if not proposal.holds:
                failed += 1
            elif args.write and not args.verify:
                # Each goes into the text as the ones before it left it, and
                # must hold there too.
                transcript = recordings.transcript(recordings.output_base(
                    str(build / "tests" / "lit"), name, proposal.fault))
                generic = proposal.generic
                settle(text, proposal, config, transcript)
                if proposal.holds:
                    text = proposal.text
                    if generic:
                        text = with_generic(text, proposal)
        if args.write and text != case.text:
            pathlib.Path(path).write_text(text)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
