# The lit test format of the checker cases: lit's shell tests, which say in
# words why a case cannot run here, and name the Debian package of a missing
# tool as `missing tool: install the Debian package X` (tests/run fails on
# that text). lit.cfg.py sets it up.

import os
import re

import lit.formats
import lit.Test
import lit.TestRunner

from heapmark_tools import recordings, verdicts

WHY_UNSUPPORTED = {
    "sanitized": "the sanitizer runtime owns the allocator: a preloaded library or a second checker cannot apply",
    "qemu-i386": "the C library's trace ends the emulated process with SIGSEGV at exit under qemu-i386"
                 " (a C program that only calls mtrace and printf does too; without the emulator it exits 0)",
}


class FaultTest(lit.Test.Test):
    """A case file's test of one run by its fault command, read from
    checkers/NAME.test: checkers/NAME.test/FAULT runs the fault, which its
    checks hold to the declared verdict; RECORDED, where given, is the
    program that a test only records (a twin, the clean program)."""

    def __init__(self, suite, path_in_suite, config, case_path, fault, recorded=None, setting=None):
        super().__init__(suite, path_in_suite, config, file_path=case_path)
        self.fault = fault
        self.recorded = recorded
        # A SWITCH line's number: the fault run with that switch made.
        self.setting = setting

    def getSourcePath(self):
        return self.file_path


class CheckerCase(lit.formats.ShTest):
    """A case file is one test of the program itself (its RUN lines) and, in a
    build that makes the program's faults, one test per fault
    (checkers/NAME.test/FAULT): its `# FAULT-STEP:` lines run the fault's build
    in place of %heapmark and write %t.all, which FileCheck then reads with
    the prefixes of the verdict the case declares on it (tools/heapmark_tools/verdicts.py).

    In a build whose runs the two-judges test judges (RECORDED), the same
    steps run, each as a test of its own, the fault's own clean twin where
    it has one (checkers/NAME.test/FAULT.twin), the clean program three
    times (checkers/NAME.test/control.N) and the neutral control twice
    (checkers/NAME.test/neutral.N): the runs that test compares each
    fault's with (recordings.py). As tests of their own they run beside
    the faults, not after them. Elsewhere (behind an emulator, in a
    sanitizer's build) nothing would read them, and they are not run.
    """

    def __init__(self, missing_packages, not_looked_for, not_looked_for_reason, run_prefix,
                 faults, runtime_kind, prefixes, clean_program="", twins=None, neutral_program="", recorded=False,
                 compile_options=""):
        super().__init__(execute_external=False)
        self.faults = dict(faults)
        self.recorded = recorded
        self.clean_program = clean_program
        self.twins = dict(twins or {})
        self.neutral_program = neutral_program
        self.runtime_kind = runtime_kind
        self.build_prefixes = list(prefixes)
        self.missing_packages = dict(missing_packages)
        self.not_looked_for = list(not_looked_for)
        self.not_looked_for_reason = not_looked_for_reason
        self.compile_options = compile_options
        self.why_unavailable = {
            "native": "the program runs behind an emulator ({}): a checker on this machine cannot see inside it".format(
                " ".join(run_prefix)),
            "asan": "this build has no AddressSanitizer",
            "probe": "this build has no allocation probe: nothing can be preloaded into a Windows program",
            "windows": "the program is not a Windows one",
            "msan": "this build has no MemorySanitizer",
            "hwasan": "this build has no HWAddressSanitizer",
        }
        # Features that say what kind of build this is, not which tools it has.
        self.build_kinds = set(self.why_unavailable) | set(WHY_UNSUPPORTED)

    def getTestsInDirectory(self, test_suite, path_in_suite, lit_config, local_config):
        for test in super().getTestsInDirectory(test_suite, path_in_suite, lit_config, local_config):
            yield test
            if not self.faults:
                continue
            source = test.getSourcePath()
            with open(source, encoding="utf-8") as file:
                text = file.read()
            if "# FAULT-STEP:" not in text:
                continue
            try:
                declared = verdicts.parse(text, source, complete=False)
            except SystemExit:
                # Each fault's test fails with the reason, rather than the
                # whole build with it.
                declared = {}
            try:
                settings = verdicts.parse_settings(text, source)
            except SystemExit:
                settings = [None]
            for setting in settings:
                # An ill-formed line fails a test of its own, saying why.
                if setting is None:
                    yield FaultTest(test_suite, test.path_in_suite + ("switch",), local_config, source, None,
                                    setting=0)
                    continue
                if not setting.holds_for(self.runtime_kind):
                    continue
                for fault in setting.faults:
                    if fault in self.faults:
                        yield FaultTest(test_suite, test.path_in_suite + ("{}.with-{}".format(
                            fault, setting.number),), local_config, source, fault, setting=setting.number)
            if self.recorded:
                for number in range(1, recordings.CONTROL_RUNS + 1):
                    yield FaultTest(test_suite, test.path_in_suite + (recordings.control_name(number),),
                                    local_config, source, recordings.CONTROL, recorded=self.clean_program)
                for number in range(1, recordings.NEUTRAL_RUNS + 1):
                    yield FaultTest(test_suite, test.path_in_suite + (recordings.neutral_name(number),),
                                    local_config, source, recordings.NEUTRAL, recorded=self.neutral_program)
            for fault in self.faults:
                # A fault the checker cannot run is a verdict for the matrix,
                # not a test.
                verdict = verdicts.resolve(declared, fault, self.runtime_kind)
                if verdict is not None and verdict.verdict == "not-run":
                    continue
                yield FaultTest(test_suite, test.path_in_suite + (fault,), local_config, source, fault)
                if self.recorded and fault in self.twins:
                    yield FaultTest(test_suite, test.path_in_suite + (recordings.twin_name(fault),), local_config,
                                    source, fault, recorded=self.twins[fault])

    def execute(self, test, lit_config):
        if isinstance(test, FaultTest) and test.recorded:
            result = self.execute_recorded(test, lit_config)
        elif isinstance(test, FaultTest) and test.setting is not None:
            result = self.execute_fault(test, lit_config, test.fault, test.setting)
        elif isinstance(test, FaultTest):
            result = self.execute_fault(test, lit_config, test.fault)
        else:
            result = super().execute(test, lit_config)
        if result.code != lit.Test.UNSUPPORTED:
            return result
        reasons = self.unsupported_reasons(test)
        summary = ["skipped: " + reasons[0]] if reasons else []
        result.output = "\n".join([result.output] + reasons + summary)
        return result

    def unsupported_reasons(self, test):
        """Why a test whose REQUIRES or UNSUPPORTED lines rule it out here
        cannot run, in words, the reason a reader needs first."""
        reasons = []
        for feature in test.getMissingRequiredFeatures():
            if feature in self.missing_packages:
                reasons.append("missing tool: install the Debian package " + self.missing_packages[feature])
            elif feature in self.why_unavailable:
                reasons.append(feature + ": " + self.why_unavailable[feature])
            elif feature.startswith("-"):
                reasons.append("{}: the checker needs programs compiled with {}, and this build's are not ({});"
                               " heapmark-check --build makes them so for the judges and the bench".format(
                                   feature, feature, self.compile_options or "no options"))
            elif feature in self.not_looked_for:
                reasons.append(feature + ": not looked for in this build, " + self.not_looked_for_reason)
            else:
                reasons.append(feature + ": not a feature of this build")
        for feature in test.getUnsupportedFeatures():
            reasons.append(feature + ": " + WHY_UNSUPPORTED.get(feature, "the case does not apply to this build"))
        # The reason a reader needs first: a missing tool (which tests/run
        # fails on), else what this kind of build rules out, else the rest.

        def rank(reason):
            if reason.startswith("missing tool:"):
                return 0
            kind = reason.split(":", 1)[0]
            return 1 if kind in self.build_kinds or kind.startswith("-") else 2
        reasons.sort(key=rank)
        return reasons

    def execute_fault(self, test, lit_config, fault, setting_number=None):
        """The fault's run under the case's fault command, checked against its
        declared verdict; or with a SWITCH line's switch made, against
        that line's verdict."""
        with open(test.getSourcePath(), encoding="utf-8") as file:
            text = file.read()
        setting = None
        if setting_number is not None:
            try:
                setting = verdicts.parse_settings(text, test.getSourcePath())[setting_number - 1]
            except (SystemExit, IndexError) as error:
                return lit.Test.Result(lit.Test.FAIL, "the case's SWITCH lines cannot be read: {}".format(error))
        # A verdict missing on one fault (a fault just added) fails that
        # fault's test alone, saying what to add; the case's others still run.
        # The fault matrix's check holds every case to a verdict on each.
        try:
            declared = verdicts.parse(text, test.getSourcePath(), complete=False)
        except SystemExit as error:
            return lit.Test.Result(lit.Test.FAIL, "the case's verdicts cannot be read: {}".format(error))
        verdict = verdicts.resolve(declared, fault, self.runtime_kind)
        if setting is not None:
            verdict = setting.declared(fault)
        # REQUIRES and UNSUPPORTED hold for the faults as for the program.
        parsed = lit.TestRunner.parseIntegratedTestScript(test, require_script=False)
        if isinstance(parsed, lit.Test.Result):
            return parsed
        tmp_dir, tmp_base = run_paths(test)
        if verdict is None:
            # The run is recorded all the same, for tools/run propose
            # to propose the case's lines from.
            steps = self.steps_on(test, fault_steps(text), self.faults[fault], tmp_dir, tmp_base)
            lit.TestRunner._runShTest(test, lit_config, False, steps, tmp_base)
            return lit.Test.Result(lit.Test.FAIL, "the case declares no verdict on {} for a {} build: add its"
                                   " `# VERDICT: {} ...` line, and the check lines it needs (docs/testing.md,"
                                   " To add a fault; tools/run propose proposes them from this run,"
                                   " recorded)".format(fault, self.runtime_kind, fault))
        missing = verdicts.missing_lines(text, verdict)
        if missing:
            return lit.Test.Result(lit.Test.FAIL, "the case cannot check its verdict: " + missing)
        steps = fault_steps(text)
        if setting is not None:
            try:
                steps = [setting.applied(step, test.getSourcePath()) if setting.word in step.split(" ") else step
                         for step in steps]
                if not any(setting.words in step for step in steps):
                    setting.applied("", test.getSourcePath())
            except SystemExit as error:
                return lit.Test.Result(lit.Test.FAIL, str(error))
        checks = []

        def check(prefixes):
            # The first prefix also with this build's kinds appended
            # (SILENT-STATIC, CAUGHT-LIBCXX, ...).
            prefixes = prefixes + [prefixes[0] + "-" + prefix for prefix in self.build_prefixes]
            return "FileCheck %s --input-file=%t.all --allow-unused-prefixes --check-prefixes=" + ",".join(prefixes)

        checks.append(" || ".join(check(prefixes) for prefixes in verdicts.check_prefix_sets(verdict, text)))
        # A fault that is caught, shown, or ends in the C library must not
        # leave the signature of a clean run behind: else the lines of the
        # fault's own could be ones a clean run has too, and the verdict a
        # silence in other words.
        if verdict.verdict in ("caught", "shown", "plain") and verdicts.has_lines(text, "SILENT"):
            checks.append("not " + check(["SILENT"]))
        checks = self.steps_on(test, checks, self.faults[fault], tmp_dir, tmp_base)
        script = self.steps_on(test, steps, self.faults[fault], tmp_dir, tmp_base) + checks
        result = lit.TestRunner._runShTest(test, lit_config, False, script, tmp_base)
        header = "fault {}: declared {}{}{}\n".format(
            fault, verdict.verdict, "" if verdict.kind == "all" else " for a " + verdict.kind + " build",
            " with {} => {}".format(setting.word, setting.words) if setting is not None else "")
        result.output = header + result.output
        return result

    def steps_on(self, test, script, program, tmp_dir, tmp_base):
        """The steps with PROGRAM as %heapmark and TMP_BASE.tmp as %t."""
        substitutions = [("%heapmark", program.replace("\\", "\\\\"))]
        substitutions += lit.TestRunner.getDefaultSubstitutions(test, tmp_dir, tmp_base)
        return lit.TestRunner.applySubstitutions(script, substitutions,
                                                 recursion_limit=test.config.recursiveExpansionLimit)

    def execute_recorded(self, test, lit_config):
        """One run of a twin, of the clean program or of the neutral control
        under the case's fault command, recorded for the two-judges test:
        the clean program's runs teach the judge what varies from run to run
        whatever the program does, the neutral control's what moves with the
        whole program, a twin's what the fault's run has that is not the fault.
        Nothing is checked here: the clean program's verdict is the case's
        own RUN lines'."""
        parsed = lit.TestRunner.parseIntegratedTestScript(test, require_script=False)
        if isinstance(parsed, lit.Test.Result):
            return parsed
        with open(test.getSourcePath(), encoding="utf-8") as file:
            steps = fault_steps(file.read())
        tmp_dir, tmp_base = run_paths(test)
        script = self.steps_on(test, steps, test.recorded, tmp_dir, tmp_base)
        result = lit.TestRunner._runShTest(test, lit_config, False, script, tmp_base)
        what = {recordings.CONTROL: "the clean program", recordings.NEUTRAL: "the neutral control"}.get(
            test.fault, "the twin of " + test.fault)
        result.output = "{}, recorded\n".format(what) + result.output
        return result


def run_paths(test):
    """lit's temporary directory of a fault's test, and the base of its
    files there, of one length for every run (recordings.padded)."""
    tmp_dir, tmp_base = lit.TestRunner.getTempPaths(test)
    return tmp_dir, os.path.join(tmp_dir, recordings.padded(os.path.basename(tmp_base)))


def fault_steps(text):
    return [match.group(1).strip() for match in re.finditer(r"^# FAULT-STEP:(.*)$", text, re.MULTILINE)]
