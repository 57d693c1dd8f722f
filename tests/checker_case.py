# The lit test format of the checker cases: lit's shell tests, which say in
# words why a case cannot run here, and name the Debian package of a missing
# tool as `missing tool: install the Debian package X` (tests/run fails on
# that text). lit.cfg.py sets it up.

import lit.formats
import lit.Test

WHY_UNSUPPORTED = {
    "sanitized": "the sanitizer runtime owns the allocator: a preloaded library or a second checker cannot apply",
    "qemu-i386": "the C library's trace ends the emulated process with SIGSEGV at exit under qemu-i386"
                 " (a C program that only calls mtrace and printf does too; without the emulator it exits 0)",
}


class CheckerCase(lit.formats.ShTest):
    def __init__(self, missing_packages, not_looked_for, not_looked_for_reason, run_prefix):
        super().__init__(execute_external=False)
        self.missing_packages = dict(missing_packages)
        self.not_looked_for = list(not_looked_for)
        self.not_looked_for_reason = not_looked_for_reason
        self.why_unavailable = {
            "native": "the program runs behind an emulator ({}): a checker on this machine cannot see inside it".format(
                " ".join(run_prefix)),
            "asan": "this build has no AddressSanitizer",
            "msan": "this build has no MemorySanitizer",
        }
        # Features that say what kind of build this is, not which tools it has.
        self.build_kinds = set(self.why_unavailable) | set(WHY_UNSUPPORTED)

    def execute(self, test, lit_config):
        result = super().execute(test, lit_config)
        if result.code != lit.Test.UNSUPPORTED:
            return result
        reasons = []
        for feature in test.getMissingRequiredFeatures():
            if feature in self.missing_packages:
                reasons.append("missing tool: install the Debian package " + self.missing_packages[feature])
            elif feature in self.why_unavailable:
                reasons.append(feature + ": " + self.why_unavailable[feature])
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
            return 1 if reason.split(":", 1)[0] in self.build_kinds else 2
        reasons.sort(key=rank)
        summary = ["skipped: " + reasons[0]] if reasons else []
        result.output = "\n".join([result.output] + reasons + summary)
        return result
