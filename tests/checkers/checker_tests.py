"""Writes the CTest tests of the checker cases (tests/checkers/*.test) for one
build: for each case, `checkers/NAME`, and where the build makes the program's
faults and the case declares its verdicts on them, `checkers/NAME/faults`.

A case that can run here is run by lit. A case that cannot (its REQUIRES or
UNSUPPORTED lines rule it out in this kind of build: under a sanitizer, behind
an emulator, ...) is decided here, once per build, by lit's own reading of
those lines against this build's features, and its test only prints why:
starting lit for each of them, in every build, cost more than all the cases
that do run in some builds. The reasons are the ones lit would give
(checker_case.py); tests/run counts such a test as skipped and prints them.

The faults' tests set up the fixture RECORDINGS: the runs they record are
what the two-judges test judges again (recordings.py). FIXTURE, where
given, is one every case's tests need.

usage: checker_tests.py OUTPUT LIT_PY CHECKERS_DIR EXEC_ROOT_BASE PYTHON CMAKE RECORDINGS [FIXTURE]
"""

import os
import sys

from heapmark_tools import recordings
from heapmark_tools.cases import import_lit


# A case's faults test runs each fault under the checker, and in a build the
# two judges judge, each fault's twin, the clean program three times and the
# neutral control twice: 35 runs, two at a time. Under
# valgrind and heaptrack they are the slowest tests. Measured 2026-12-15 in
# release on the 8-CPU AMD EPYC shared with other builds, at a 1-minute load
# of 21 to 39 (ctest -j 4; the twins and the clean program's runs then
# inside the faults' tests rather than tests of their own): heaptrack's took 541 s, malloc-trace's 382 s,
# dhat's 335 s, massif's 313 s, memcheck's 228 s; at a load of 14 to 25
# (ctest -j 5) heaptrack's 202 s, malloc-trace's 160 s, dhat's 137 s,
# massif's 128 s (39 s alone at a load of 14) and memcheck's 63 s. A run
# that hangs ends at the recorder's own limit; this stops a whole test gone
# wrong, with room for twice the slowest of those.
FAULTS_TIMEOUT = "1200"


def cmake_quote(word):
    """A CMake quoted argument holding exactly `word`."""
    # A quoted argument is one argument, semicolons and all.
    for character, escaped in (("\\", "\\\\"), ('"', '\\"'), ("$", "\\$"), ("\n", "\\n")):
        word = word.replace(character, escaped)
    return '"' + word + '"'


def main(output, lit_py, checkers_dir, exec_root_base, python, cmake, recordings_fixture, fixture=""):
    import_lit(lit_py)
    import lit.discovery
    import lit.LitConfig
    import lit.Test
    import lit.TestRunner

    lit_config = lit.LitConfig.LitConfig(
        progname="checker_tests.py", path=[], quiet=True, useValgrind=False, valgrindLeakCheck=False,
        valgrindArgs=[], noExecute=True, debug=False, isWindows=False, params={})
    tests = lit.discovery.find_tests_for_inputs(lit_config, [checkers_dir], False)

    # For each case file, in order: its own test and its fault tests.
    cases = {}
    for test in tests:
        case = os.path.splitext(os.path.basename(test.getSourcePath()))[0]
        own, faults = cases.setdefault(case, ([], []))
        (faults if len(test.path_in_suite) > 2 else own).append(test)

    def skip_reasons(test):
        parsed = lit.TestRunner.parseIntegratedTestScript(test, require_script=False)
        if isinstance(parsed, lit.Test.Result) and parsed.code == lit.Test.UNSUPPORTED:
            reasons = test.config.test_format.unsupported_reasons(test) or [parsed.output]
            return reasons + ["skipped: " + reasons[0]]
        return None

    lines = ["# Written at build time by tests/checkers/checker_tests.py from the checker cases and this build's"
             " lit.site.cfg.py.\n"]

    def add(name, command, properties):
        lines.append("add_test({} {})\n".format(cmake_quote(name), " ".join(cmake_quote(w) for w in command)))
        lines.append("set_tests_properties({} PROPERTIES {})\n".format(
            cmake_quote(name), " ".join(cmake_quote(w) for w in properties)))

    def lit_command(exec_root, *arguments):
        # lit keeps a file of test times in the directory it runs in; each
        # case and each case's faults get a directory of their own.
        os.makedirs(exec_root, exist_ok=True)
        return [python, lit_py, "-a", "--param", "exec_root=" + exec_root] + list(arguments)

    def add_skip(name, reasons):
        add(name, [cmake, "-E", "echo", "\n".join(reasons)], ["SKIP_REGULAR_EXPRESSION", "skipped: "])

    fixture_properties = ["FIXTURES_REQUIRED", fixture] if fixture else []
    # lit reports a case that cannot run here as UNSUPPORTED, and exits 0.
    # lit.cfg.py imports the cases' reader by the path this was run with.
    lit_skip = ["SKIP_REGULAR_EXPRESSION", "UNSUPPORTED: heapmark :: ",
                "ENVIRONMENT", ";".join("{}={}".format(name, os.environ[name])
                                        for name in ("PYTHONPATH", "PYTHONDONTWRITEBYTECODE") if name in os.environ)]
    for case in sorted(cases):
        own, faults = cases[case]
        name = "checkers/" + case
        for test in own:
            reasons = skip_reasons(test)
            if reasons:
                add_skip(name, reasons)
            else:
                add(name, lit_command(os.path.join(exec_root_base, case), os.path.join(checkers_dir, case + ".test")),
                    lit_skip + ["TIMEOUT", "300"] + fixture_properties)
        if not faults:
            continue
        # The faults of a case share its REQUIRES and UNSUPPORTED lines: they
        # run all together or none at all.
        reasons = skip_reasons(faults[0])
        if reasons:
            add_skip(name + "/faults", reasons)
        else:
            add(name + "/faults",
                lit_command(recordings.faults_exec_root(exec_root_base, case), "-j", "2", "--filter",
                            "checkers/{}\\.test/".format(case), checkers_dir),
                lit_skip + ["TIMEOUT", FAULTS_TIMEOUT, "FIXTURES_SETUP", recordings_fixture] + fixture_properties)

    with open(output + ".new", "w", encoding="utf-8") as file:
        file.writelines(lines)
    os.replace(output + ".new", output)


if __name__ == "__main__":
    if len(sys.argv) not in (8, 9):
        sys.exit(__doc__.strip().splitlines()[-1])
    main(*sys.argv[1:])
