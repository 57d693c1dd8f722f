"""The checker cases as heapmark-check runs them, for the two-judges test
(tests/judges/judges.py) and the cost bench (checker_cost.py): which
cases a build can run (lit's own reading of their REQUIRES and UNSUPPORTED
lines against the build's lit.site.cfg.py), and each case's fault command
translated into a heapmark-check command line (fault_command.py) with this
build's paths.
"""

import importlib.util
import os
import pathlib
import re
import shlex
import sys

from heapmark_tools import fault_command, verdicts

CHECKERS = pathlib.Path(__file__).resolve().parents[2] / "tests" / "checkers"

Untranslatable = fault_command.Untranslatable


def case_path(name):
    return CHECKERS / (name + ".test")


def cases_with_fault_command():
    """The names of the cases that have a fault command, in name order."""
    return [path.stem for path in sorted(CHECKERS.glob("*.test")) if "# FAULT-STEP:" in path.read_text()]


def import_lit(lit_py):
    """lit's package from beside the lit.py the build found: Debian's lies
    outside Python's path, and only its reading of the cases is needed here,
    not a path for every later import."""
    if "lit" in sys.modules:
        return
    package = os.path.join(os.path.dirname(lit_py), "lit")
    spec = importlib.util.spec_from_file_location("lit", os.path.join(package, "__init__.py"),
                                                  submodule_search_locations=[package])
    module = importlib.util.module_from_spec(spec)
    sys.modules["lit"] = module
    spec.loader.exec_module(module)


def runnable_cases(lit_py, checkers_dir):
    """{case name: (case path, lit's config of it)} for the cases this build
    runs, and {case name: why not} for the others."""
    import_lit(lit_py)
    import lit.discovery
    import lit.LitConfig
    import lit.Test
    import lit.TestRunner

    lit_config = lit.LitConfig.LitConfig(
        progname="cases.py", path=[], quiet=True, useValgrind=False, valgrindLeakCheck=False,
        valgrindArgs=[], noExecute=True, debug=False, isWindows=False, params={})
    runnable, skipped = {}, {}
    for test in lit.discovery.find_tests_for_inputs(lit_config, [checkers_dir], False):
        if len(test.path_in_suite) > 2:
            continue  # a fault's test; the case's own test speaks for it
        name = os.path.splitext(os.path.basename(test.getSourcePath()))[0]
        parsed = lit.TestRunner.parseIntegratedTestScript(test, require_script=False)
        if isinstance(parsed, lit.Test.Result) and parsed.code == lit.Test.UNSUPPORTED:
            reasons = test.config.test_format.unsupported_reasons(test) or [parsed.output]
            skipped[name] = reasons[0]
        else:
            runnable[name] = (test.getSourcePath(), test.config)
    return runnable, skipped


def build_substitutions(config):
    """The substitutions of a case's fault command that name this build's own
    files, as lit.cfg.py defines them for the case's own tests."""
    substitutions = [("%{probe}", config.heapmark_probe), ("%{mtrace-start}", config.heapmark_mtrace_start)]
    tools = getattr(config, "heapmark_tools", {})
    if "scudo" in tools:
        substitutions.append(("%{scudo}", tools["scudo"][0]))
    return substitutions


class Case:
    def __init__(self, name, path, config, built=None):
        """built: (runtime kind, compile command) where heapmark-check builds
        the programs itself (--build), else this build's programs are run."""
        self.name = name
        self.path = path
        self.text = pathlib.Path(path).read_text()
        self.config = config
        self.kind = built[0] if built else config.test_format.runtime_kind
        self.build_command = built[1] if built else None
        self.faults = dict(config.test_format.faults)
        self.declared = verdicts.parse(self.text, path, complete=False)
        self.none, self.generic = verdicts.parse_generic(self.text, path)
        self.translation = None
        self.untranslatable = None
        try:
            self.translation = fault_command.translate(self.text, build_substitutions(config),
                                                       config.heapmark_run_prefix)
        except fault_command.Untranslatable as why:
            self.untranslatable = str(why)

    def command_line(self):
        line = self.translation.command_line()
        if self.build_command:
            line = line.replace("heapmark-check ", "heapmark-check --build " + shlex.quote(self.build_command) + " ", 1)
        return line

    def compared_faults(self):
        """(fault, declared verdict) of the cells to compare; (fault, why not) of the others."""
        compared, not_compared = [], []
        for fault in self.faults:
            verdict = verdicts.resolve(self.declared, fault, self.kind)
            if verdict is None:
                not_compared.append((fault, "the case declares no verdict on it yet"))
            elif verdict.verdict == "not-run":
                not_compared.append((fault, "declared not-run: " + verdict.says))
            else:
                compared.append((fault, verdict))
        return compared, not_compared

    def command(self, heapmark_check, options):
        """heapmark-check's argv for this case: OPTIONS of the caller's, then
        --build where heapmark-check builds the programs, the report options
        and the checker."""
        command = [heapmark_check] + list(options)
        if self.build_command:
            command += ["--build", self.build_command]
        return command + self.translation.options() + ["--"] + self.translation.checker

    def environment(self):
        """The environment to run heapmark-check in: the tools the build found
        come first on the PATH, as they do for lit."""
        environment = dict(os.environ)
        environment["PATH"] = self.config.environment.get("PATH", environment.get("PATH", ""))
        return environment


def case_in_build(name, runnable):
    """The case as this build runs it, or else as heapmark-check's --build of
    its own (a sanitizer's); None where it is neither."""
    if name in runnable:
        path, config = runnable[name]
        return Case(name, path, config)
    return built_case(name, runnable)


def built_case(name, runnable):
    """A case this build cannot run itself, as heapmark-check's --build of its
    GENERIC-BUILD line, or of this build's compiler and options with those
    the case REQUIRES added, with the config of one case it can run (for its
    faults and tools); None without such a line or such a case."""
    path = str(case_path(name))
    text = pathlib.Path(path).read_text()
    built = verdicts.parse_generic_build(text, path)
    if not runnable:
        return None
    config = next(iter(runnable.values()))[1]
    if not built:
        built = with_compile_options(text, config)
    if not built:
        return None
    return Case(name, path, config, built)


REQUIRES = re.compile(r"^# (REQUIRES|UNSUPPORTED):(.*)$", re.MULTILINE)


def compile_options(text):
    """The compiler options a case REQUIRES (features that begin with -)."""
    return [word for kind, line in REQUIRES.findall(text) if kind == "REQUIRES"
            for word in re.findall(r"[-+=._a-zA-Z0-9]+", line) if word.startswith("-")]


def with_compile_options(text, config):
    """(runtime kind, compile command) of this build's compiler and options
    with the options the case REQUIRES added, where only those keep this
    build from running it; else None."""
    from lit.BooleanExpression import BooleanExpression

    options = compile_options(text)
    if not options:
        return None
    features = set(config.available_features) | set(options)
    for kind, line in REQUIRES.findall(text):
        held = [BooleanExpression.evaluate(part.strip(), features) for part in line.split(",") if part.strip()]
        if (kind == "REQUIRES" and not all(held)) or (kind == "UNSUPPORTED" and any(held)):
            return None
    command = [config.heapmark_cxx, "-std=c++17"] + config.heapmark_compile_options.split() + options
    return config.test_format.runtime_kind, " ".join(shlex.quote(word) for word in command)
