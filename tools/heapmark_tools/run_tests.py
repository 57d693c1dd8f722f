"""Sets up what the tests need, then builds and tests every configuration and
checks the sources' format and lint (tests/run starts it):

  bash tests/run                 every preset, then clang-format, clang-tidy, flake8, shellcheck
  bash tests/run --quick         release, linux-aarch64 and deb, then the same checks
  bash tests/run PRESET...       the presets named, without the checks
  -j N, --jobs N                 presets run at once (default: half the cores)

Runs several presets side by side where the cores allow it, each with its
full output in build/logs/PRESET.log. Prints a line as each preset starts,
a progress line at most every 15 seconds while it runs (its step, or the
tests done and failed so far), and one with its counts when it ends; only
what failed is printed in full. Last come the slowest presets and tests.
Exits non-zero when anything fails, and when a test was skipped because its
tool is missing. Its last line counts the tests of every configuration,
and each source check as one test:
"tests: N passed, M failed, K skipped".

What each preset's tests did (passed, failed, skipped and why, how long
each took) is read from the JUnit report ctest writes for it (the test
presets' outputJUnitFile, JUNIT below); the console's log serves only for
the progress lines while the preset runs, and for a step that failed
before its tests.

Only Python's standard library: it runs on a machine before anything of
tests/packages.txt is installed but python3.
"""

import argparse
import collections
import concurrent.futures
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

LOGS = os.path.join("build", "logs")
# Where ctest writes each preset's JUnit report, in its build directory
# (cmake/presets/base.json sets it for every test preset).
JUNIT = os.path.join("Testing", "junit.xml")
QUICK = ["release", "linux-aarch64", "deb"]
PROGRESS_EVERY = 15
USAGE = "\n".join("  " + line.strip() for line in __doc__.splitlines()[3:7]) + "\n"


class Usage(Exception):
    pass


def arguments(argv):
    parser = argparse.ArgumentParser(prog="tests/run", add_help=False, usage=argparse.SUPPRESS)
    parser.error = lambda message: (_ for _ in ()).throw(Usage(message))
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("-j", "--jobs")
    parser.add_argument("-h", "--help", action="store_true")
    parser.add_argument("presets", nargs="*")
    try:
        options, unknown = parser.parse_known_args(argv)
        if unknown:
            raise Usage("unknown option " + unknown[0])
        if options.help:
            raise Usage(None)
        if options.presets and options.presets[0].startswith("-") and options.presets[0] != "-":
            raise Usage("unknown option " + options.presets[0])
    except Usage as error:
        if error.args[0] and error.args[0].startswith("unknown option"):
            sys.stderr.write("tests/run: {}\n".format(error.args[0]))
        sys.stderr.write(USAGE)
        sys.exit(2)
    if options.jobs is not None and not re.fullmatch(r"[1-9][0-9]*", options.jobs):
        sys.stderr.write("tests/run: -j needs a number, not '{}'\n".format(options.jobs))
        sys.stderr.write(USAGE)
        sys.exit(2)
    if options.quick and options.presets:
        sys.stderr.write("tests/run: --quick runs presets of its own; name presets without it\n")
        sys.stderr.write(USAGE)
        sys.exit(2)
    return options


def duration(seconds):
    seconds = int(seconds)
    return "{}m{:02d}s".format(seconds // 60, seconds % 60) if seconds >= 60 else "{}s".format(seconds)


class Clock:
    """Whole seconds since the run started, as the console counts them."""

    def __init__(self):
        self.started = time.monotonic()

    def now(self):
        return int(time.monotonic() - self.started)

    def since(self, start):
        return duration(self.now() - start)


def tail(path, lines=40):
    """A log's last lines, or all of it when it is short, and its path."""
    with open(path, encoding="utf-8", errors="replace") as file:
        text = file.read().splitlines()
    out = []
    if len(text) > lines:
        out.append("    ... (the last {} lines of {})".format(lines, path))
    out += ["    " + line for line in text[-lines:]]
    out.append("    full log: " + path)
    return out


def prefixed(preset, lines):
    return ["{}: {}".format(preset, line) for line in lines]


def say(*lines):
    for line in lines:
        print(line, flush=True)


def packages():
    """The Debian packages the tests need: tests/packages.txt, one a line,
    each with what needs it."""
    names = []
    with open(os.path.join("tests", "packages.txt"), encoding="utf-8") as file:
        for line in file:
            words = line.split("#", 1)[0].split()
            if words:
                names.append(words[0])
    return names


def installed(package):
    run = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, universal_newlines=True)
    return "install ok installed" in run.stdout


def install(clock):
    """Installs the packages that are missing, as root; returns the exit
    status to stop with, or None to go on."""
    wanted = packages()
    if not wanted:
        sys.stderr.write("tests/run: no package in tests/packages.txt\n")
        return 1
    missing = [package for package in wanted if not installed(package)]
    if not missing:
        say("packages: all {} installed".format(len(wanted)))
        return None
    if os.geteuid() != 0:
        sys.stderr.write("The tests need Debian packages that are not installed: {}\n".format(" ".join(missing)))
        sys.stderr.write("Install them, then run this again:\n")
        sys.stderr.write("  sudo apt-get install {}\n".format(" ".join(missing)))
        return 1
    apt_log = os.path.join(LOGS, "apt.log")
    say("packages: installing {} (log: {})".format(" ".join(missing), apt_log))
    open(apt_log, "w").close()
    environment = dict(os.environ, DEBIAN_FRONTEND="noninteractive")

    # Another apt-get may hold the locks (an unattended upgrade, a second
    # run): wait for it rather than fail. dpkg's lock has apt's own timeout;
    # the package lists' lock does not, so the update is retried.
    def apt_get(*words):
        with open(apt_log, "a") as log:
            return subprocess.run(["apt-get", "-q", "-y", "-o", "DPkg::Lock::Timeout=600"] + list(words),
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                  env=environment).returncode == 0

    started = clock.now()
    updated = False
    for attempt in range(60):
        if apt_get("update"):
            updated = True
            break
        if attempt == 0:
            say("packages: apt-get update failed; trying again every 10 s for up to 10 min")
        time.sleep(10)
    if updated and apt_get("install", "--no-install-recommends", *missing):
        say("packages: installed {} in {}".format(len(missing), clock.since(started)))
        return None
    sys.stderr.write("packages: could not install: {}\n".format(" ".join(missing)))
    sys.stderr.write("\n".join(tail(apt_log, 60)) + "\n")
    return 1


def listed_presets():
    """Every preset that has tests, as CMakePresets.json lists them."""
    run = subprocess.run(["cmake", "--list-presets=test"], stdout=subprocess.PIPE, universal_newlines=True)
    return re.findall(r'^ *"([^"]*)"', run.stdout, re.MULTILINE)


def longest_first(presets, durations):
    """Side by side, the longest start first (by the last run's wall times),
    so that none of them is left to run alone at the end; a preset never
    timed goes first."""
    took = {}
    if os.path.exists(durations):
        with open(durations) as file:
            for line in file:
                words = line.split()
                if len(words) == 2 and words[1].isdigit():
                    took[words[0]] = int(words[1])
    return sorted(presets, key=lambda preset: -took.get(preset, 1000000))


# The lines of a running preset's console log that tell where it is.
STEP = re.compile(r"^Executing workflow step [0-9]+ of [0-9]+: ([a-z]+) preset", re.MULTILINE)
NINJA = re.compile(r"^(\[[0-9]+/[0-9]+\]) ", re.MULTILINE)
TEST_ENDED = re.compile(r"^ *[0-9]+/([0-9]+) Test +#[0-9]+: .*$", re.MULTILINE)
TEST_PASSED = re.compile(r"( Passed|\*\*\*Skipped) +[0-9.]+ sec$")


def progress(log):
    """What a running preset is at, from its console log: the workflow's
    step, or in the test step how many tests have ended and how many of
    those failed, from the line ctest prints as each ends."""
    try:
        with open(log, encoding="utf-8", errors="replace") as file:
            text = file.read()
    except OSError:
        text = ""
    steps = STEP.findall(text)
    step = steps[-1] if steps else ""
    if step == "test":
        ended = TEST_ENDED.findall(text)
        if not ended:
            return "testing, no test ended yet"
        failures = sum(1 for match in TEST_ENDED.finditer(text) if not TEST_PASSED.search(match.group(0)))
        return "{}/{} tests, {} failed".format(len(ended), ended[-1], failures)
    if step == "build":
        ninja = NINJA.findall(text)
        return "building" + (", ninja at " + ninja[-1] if ninja else "")
    if step == "package":
        return "packaging"
    return "configuring"


class Test:
    """One test of ctest's JUnit report."""

    def __init__(self, case):
        self.name = case.get("name", "")
        self.seconds = float(case.get("time") or 0)
        self.status = case.get("status", "")
        skipped = case.find("skipped")
        self.message = skipped.get("message", "") if skipped is not None else ""
        out = case.find("system-out")
        self.output = (out.text or "") if out is not None else ""

    @property
    def skipped(self):
        # ctest's own skips (SKIP_RETURN_CODE, SKIP_REGULAR_EXPRESSION) and
        # disabled tests; a test it could not start ("Unable to find
        # executable", "Fixture dependency failed") is a failure, as ctest
        # counts it.
        return self.status == "disabled" or (self.status == "notrun" and self.message.startswith("SKIP_"))

    @property
    def failed(self):
        return self.status == "fail" or (self.status == "notrun" and not self.skipped)

    timeout = None

    @property
    def outcome(self):
        """ctest's word for a failure, as far as its report tells it: one
        that ran for its whole TIMEOUT timed out."""
        if self.status == "notrun":
            return "Not Run: " + self.message
        return "Timeout" if self.timeout is not None and self.seconds >= self.timeout else "Failed"

    def skip_reason(self):
        """Why it was skipped: GoogleTest's GTEST_SKIP message, or the
        "skipped: " line a checker case prints (checker_case.py)."""
        if self.status == "disabled":
            return "disabled"
        reason, in_gtest_skip = "", False
        for line in self.output.splitlines():
            if in_gtest_skip:
                if line.startswith("[  SKIPPED ]"):
                    in_gtest_skip = False
                else:
                    reason = reason + (" " if reason else "") + line
            elif line.endswith(": Skipped"):
                in_gtest_skip = True
            elif line.startswith("skipped: "):
                reason = line[len("skipped: "):]
        return reason or "no reason in the test output"


def junit_tests(path):
    """The tests of a JUnit report, or None when there is none."""
    try:
        return [Test(case) for case in ElementTree.parse(path).getroot().iter("testcase")]
    except (OSError, ElementTree.ParseError):
        return None


# ctest's limit on a test without a TIMEOUT of its own.
DEFAULT_TIMEOUT = 1500


def timeouts(build, tests):
    """Sets each failed test's TIMEOUT, from ctest's own account of the
    tests (--show-only=json-v1): the JUnit report has no word for a test
    that timed out."""
    failed = {test.name: test for test in tests if test.status == "fail"}
    if not failed:
        return
    run = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, universal_newlines=True)
    try:
        listed = json.loads(run.stdout).get("tests", [])
    except ValueError:
        return
    for entry in listed:
        if entry.get("name") in failed:
            limit = {item.get("name"): item.get("value") for item in entry.get("properties", [])}.get("TIMEOUT")
            failed[entry["name"]].timeout = float(limit) if limit else DEFAULT_TIMEOUT


DIGEST = re.compile(r"DIFF|FAIL|[Ee]rror|Traceback|[Tt]imeout|disagree|[Aa]ssert|!=")


def failed_output(test, last_test):
    """A failed test's output; a long one is cut in the middle."""
    lines = test.output.splitlines()
    out = ["  --- {} ({}), its output:".format(test.name, test.outcome)]
    if len(lines) <= 200:
        out += ["    " + line for line in lines]
    else:
        out += ["    " + line for line in lines[:60]]
        out.append("    ... ({} lines left out; all of it in {})".format(len(lines) - 200, last_test))
        out += ["    " + line for line in lines[-140:]]
    return out


def digest(test):
    """A few lines to tell a failure by at the end of the console: the ones
    that name a difference or an error, else the last."""
    lines = test.output.splitlines()
    out = ["  {} ({}):".format(test.name, test.outcome)]
    shown = [line for line in lines if DIGEST.search(line)][:6]
    out += ["    " + line[:200] for line in (shown or lines[-4:])]
    return out


class Totals:
    def __init__(self):
        self.passed = self.failed = self.skipped = 0
        self.failures = []
        self.digests = []
        self.slowest = []


class Preset:
    def __init__(self, name, number, count, clock):
        self.name = name
        self.number = number
        self.count = count
        self.clock = clock
        self.log = os.path.join(LOGS, name + ".log")
        self.build = os.path.join("build", name)
        self.junit = os.path.join(self.build, JUNIT)
        self.process = None
        self.started = self.reported = 0
        self.took = 0

    @property
    def head(self):
        return "[{}/{}] {}".format(self.number, self.count, self.name)

    def start(self):
        say(self.head)
        for stale in (os.path.join(self.build, "tests", "wine_start_retries.log"), self.junit):
            if os.path.exists(stale):
                os.remove(stale)
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(["cmake", "--workflow", "--preset", self.name], stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=subprocess.STDOUT)
        self.started = self.reported = self.clock.now()

    def report_progress(self):
        if self.clock.now() - self.reported >= PROGRESS_EVERY:
            self.reported = self.clock.now()
            say("{}: {} ({})".format(self.head, progress(self.log), self.clock.since(self.started)))

    def wine_retries(self):
        """wine's own failures to start the program, each retried by
        tests/windows/wine_run and logged in the build directory."""
        if not os.path.isdir(os.path.join(self.build, "tests", "wineprefix")):
            return ""
        retries_log = os.path.join(self.build, "tests", "wine_start_retries.log")
        retries = []
        if os.path.isfile(retries_log):
            with open(retries_log, "rb") as file:
                retries = file.read().split(b"\n")
            if retries and retries[-1] == b"":
                retries.pop()
        if retries:
            printable = re.compile(rb"[^\x20-\x7e]")
            say(*prefixed(self.name, ["  retried: " + printable.sub(b"?", line).decode("ascii")[:150]
                                      for line in retries[:3]] + ["  (each retry in {})".format(retries_log)]))
        return ", {} wine start-up retr{}".format(len(retries), "y" if len(retries) == 1 else "ies")

    def summarize(self, status, totals):
        """Prints a finished preset's counts and what failed, and adds its
        counts to the totals."""
        took = self.clock.since(self.started)
        self.took = self.clock.now() - self.started
        wine = self.wine_retries()
        last_test = os.path.join(self.build, "Testing", "Temporary", "LastTest.log")
        tests = junit_tests(self.junit)
        failed = 0
        if tests is not None:
            timeouts(self.build, tests)
            failed = sum(1 for test in tests if test.failed)
            skipped = [test for test in tests if test.skipped]
            passed = len(tests) - failed - len(skipped)
            totals.passed += passed
            totals.failed += failed
            totals.skipped += len(skipped)
            say("{}: {} passed, {} failed, {} skipped{} ({})".format(
                self.head, passed, failed, len(skipped), wine, took))
            reasons = collections.Counter(test.skip_reason() for test in skipped)
            # The most common first.
            say(*prefixed(self.name, ["{:6d} skipped: {}".format(number, reason) for reason, number in
                                      sorted(reasons.items(), key=lambda item: (item[1], item[0]), reverse=True)]))
            if any("missing tool:" in test.output for test in skipped):
                totals.failures.append("{}: tests skipped for a missing tool".format(self.name))
            for test in tests:
                if test.failed:
                    say(*prefixed(self.name, failed_output(test, last_test)))
                    totals.digests += prefixed(self.name, digest(test))
            if failed:
                say(*prefixed(self.name, ["    full log: " + self.log]))
            totals.slowest += [(test.seconds, self.name, test.name) for test in tests]
        if status != 0:
            totals.failures.append("cmake --workflow --preset " + self.name)
            if failed == 0:
                self.step_failed(status, took)
        elif tests is None:
            say("{}: no test ran ({})".format(self.head, took))

    def step_failed(self, status, took):
        with open(self.log, encoding="utf-8", errors="replace") as file:
            text = file.read().splitlines()
        # The step the workflow was at when it stopped.
        steps = [STEP.match(line).group(1) for line in text if STEP.match(line)]
        step = steps[-1] if steps else ""
        say("{}: {} failed, exit status {} ({})".format(self.head, step or "cmake --workflow", status, took))
        # A compiler's first error is the one to read: from ninja's first
        # failed command on, rather than the end of the log.
        first = next((number for number, line in enumerate(text, 1) if line.startswith("FAILED: ")), None)
        if step == "build" and first is not None and len(text) - first >= 60:
            say(*prefixed(self.name, ["    ... (60 lines of {} from ninja's first failed command, line {})".format(
                self.log, first)] + ["    " + line for line in text[first - 1:first + 59]] +
                ["    full log: " + self.log]))
        else:
            say(*prefixed(self.name, tail(self.log)))


def run_presets(presets, jobs, clock, totals):
    """The presets as child processes, at most `jobs` at once, each with its
    output in its log. deb and deb-static may run side by side: each
    installs its package into a scratch root under its own build directory,
    and mounts debug files only in a mount namespace of its own."""
    queue = [Preset(name, number, len(presets), clock) for number, name in enumerate(presets, 1)]
    finished = []
    running = []
    try:
        while queue or running:
            while len(running) < jobs and queue:
                preset = queue.pop(0)
                preset.start()
                running.append(preset)
            time.sleep(1)
            for preset in list(running):
                status = preset.process.poll()
                if status is None:
                    continue
                running.remove(preset)
                preset.summarize(status, totals)
                finished.append(preset)
            for preset in running:
                preset.report_progress()
    except KeyboardInterrupt:
        for preset in running:
            preset.process.terminate()
        for preset in running:
            preset.process.wait()
        raise
    return {preset.name: preset.took for preset in finished}


def keep_durations(path, took):
    """The wall times of this run's presets replace their earlier ones."""
    lines = ["{} {}\n".format(name, seconds) for name, seconds in took.items()]
    if os.path.exists(path):
        with open(path) as file:
            lines += [line for line in file if line.split()[:1] and line.split()[0] not in took]
    with open(path + ".new", "w") as file:
        file.writelines(lines)
    os.replace(path + ".new", path)


def tracked_sources(language):
    """The tracked sources in a language: by suffix, and by the #! line of
    the scripts that have none (kit/heapmark-check, tools/run,
    tests/windows/wine_run are Python)."""
    suffix = {"python": re.compile(r"\.py$"), "shell": re.compile(r"\.(sh|bash)$")}[language]
    interpreter = {"python": re.compile(r"^#!.*[/ ]python3?(\s|$)"),
                   "shell": re.compile(r"^#!.*[/ ](ba)?sh(\s|$)")}[language]
    listed = subprocess.run(["git", "ls-files", "-z"], stdout=subprocess.PIPE, universal_newlines=True).stdout
    found = []
    for name in filter(None, listed.split("\0")):
        if not os.path.isfile(name):
            continue
        if suffix.search(name):
            found.append(name)
            continue
        with open(name, "rb") as file:
            first = file.readline().decode("utf-8", "replace").rstrip("\n")
        if interpreter.search(first):
            found.append(name)
    return found


# A `# noqa` marker silences flake8 where it stands, so each must say why
# there (words after its codes); one that does not fails the lint.
BARE_NOQA = re.compile(r"#\s*noqa(\s*:\s*[A-Z]+[0-9]+(\s*,\s*[A-Z]+[0-9]+)*)?\s*$")


def lint(language, log):
    """flake8 reads its settings from .flake8; shellcheck follows the files
    that a script sources (-x), as its "# shellcheck source=" lines name
    them. Fails when git lists nothing, rather than let a check pass over
    no files."""
    files = tracked_sources(language)
    if not files:
        log.write("no tracked {} sources found (is this a git checkout?)\n".format(language))
        return False
    log.write("{} files: {}\n".format(len(files), " ".join(files)))
    log.flush()
    if language == "shell":
        return subprocess.run(["shellcheck", "-x"] + files, stdout=log, stderr=subprocess.STDOUT).returncode == 0
    unexplained = []
    for name in files:
        with open(name, encoding="utf-8", errors="replace") as file:
            unexplained += ["{}:{}:{}".format(name, number, line.rstrip("\n"))
                            for number, line in enumerate(file, 1) if BARE_NOQA.search(line.rstrip("\n"))]
    if unexplained:
        log.write("\n".join(unexplained) + "\n")
        log.write("a # noqa marker above says not why: add the reason after its codes, or remove it\n")
        log.flush()
    return subprocess.run(["flake8"] + files, stdout=log, stderr=subprocess.STDOUT).returncode == 0 and not unexplained


TIDY_COUNT = re.compile(r"^[0-9]+ warnings? generated\.$")


def tidy(log, cores):
    """clang-tidy counts the warnings it found and suppressed in system
    headers on a line of its own per file; the diagnostics it keeps still
    print, and still fail the run. It reads the compile commands of
    clang-release, which a run without that preset configures for it. One
    clang-tidy per source, as many at once as there are cores; their
    outputs are printed in the sources' order."""
    if not os.path.isfile(os.path.join("build", "clang-release", "compile_commands.json")):
        log.write("--- cmake --preset clang-release, for its compile commands\n")
        log.flush()
        if subprocess.run(["cmake", "--preset", "clang-release"], stdout=log, stderr=subprocess.STDOUT).returncode:
            return False
    sources = ["src/main.cpp"] + sorted(glob.glob("tests/unit/*.cpp"))

    def one(source):
        run = subprocess.run(["clang-tidy", "--quiet", "-p", "build/clang-release", source], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, universal_newlines=True, errors="replace")
        return run.returncode, run.stdout

    with concurrent.futures.ThreadPoolExecutor(max_workers=cores) as pool:
        results = list(pool.map(one, sources))
    for _, output in results:
        log.writelines(line for line in output.splitlines(True) if not TIDY_COUNT.match(line.rstrip("\n")))
    return all(status == 0 for status, _ in results)


def source_checks(clock, totals, cores):
    """Each check's output goes to a log; it prints one line, and the output
    when it fails. Each check counts as a test in the last line. Its tool,
    named as the check is, comes from the Debian package of that name
    (tests/packages.txt); without it the check is skipped, with that reason,
    and fails the run as a preset's test skipped for a missing tool does."""
    sources = ["src/main.cpp"] + sorted(glob.glob("tests/unit/*.cpp")) + sorted(glob.glob("tests/unit/*.hpp"))
    formatted = sources + sorted(glob.glob("tests/checkers/*.cpp")) + sorted(glob.glob("kit/*.cpp")) + \
        sorted(glob.glob("bench/*.cpp")) + sorted(glob.glob("bench/*.c"))

    def clang_format(log):
        return subprocess.run(["clang-format", "--dry-run", "--Werror"] + formatted, stdout=log,
                              stderr=subprocess.STDOUT).returncode == 0

    checks = [("clang-format", clang_format), ("clang-tidy", lambda log: tidy(log, cores)),
              ("flake8", lambda log: lint("python", log)), ("shellcheck", lambda log: lint("shell", log))]
    for name, check in checks:
        path = os.path.join(LOGS, name + ".log")
        started = clock.now()
        if shutil.which(name) is None:
            reason = "missing tool: {} (Debian package {})".format(name, name)
            with open(path, "w") as log:
                log.write(reason + "\n")
            say("{}: skipped: {}".format(name, reason))
            totals.skipped += 1
            totals.failures.append(name + ": skipped for a missing tool")
            continue
        with open(path, "w") as log:
            passed = check(log)
        if passed:
            say("{}: ok ({})".format(name, clock.since(started)))
            totals.passed += 1
        else:
            say("{}: failed ({})".format(name, clock.since(started)), *tail(path, 200))
            totals.failures.append(name)
            totals.failed += 1


def slowest(took, jobs, totals):
    """Where the time went: the presets that took longest, and the tests,
    with ctest's times."""
    say("slowest presets (wall time; together {}, {} at a time):".format(duration(sum(took.values())), jobs))
    for seconds, name in sorted(((seconds, name) for name, seconds in took.items()),
                                key=lambda item: (-item[0], "{} {}".format(*item)))[:5]:
        say("  {:>7}  {}".format(duration(seconds), name))
    say("slowest tests:")
    for seconds, preset, name in sorted(totals.slowest, key=lambda item: (-item[0], item[1] + "\t" + item[2]))[:5]:
        say("  {:>7} s  {}: {}".format("{:.2f}".format(seconds), preset, name))


def main(argv):
    options = arguments(argv)
    os.chdir(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    # Every step's full output goes to a log of its own here, outside the
    # presets' build directories, which a configure with a fresh cache may
    # wipe; the console gets a line per step, and the output only of what
    # failed.
    os.makedirs(LOGS, exist_ok=True)
    clock = Clock()
    stop = install(clock)
    if stop is not None:
        return stop
    # The source checks run with every preset, or with the quick selection.
    checks = not options.presets
    # By default every preset that has tests. The quick selection: the
    # native release build, one emulated target and the Debian package, the
    # three kinds of run there are.
    presets = QUICK if options.quick else options.presets or listed_presets()
    # Presets at once: half the cores, since each preset's tests run two at
    # a time (the test presets), so one on a machine of two. Side by side,
    # their builds share the cores rather than each starting a job per core.
    cores = os.cpu_count() or 1
    jobs = int(options.jobs) if options.jobs else max(cores // 2, 1)
    jobs = min(jobs, len(presets) or 1)
    if jobs > 1 and not os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
        os.environ["CMAKE_BUILD_PARALLEL_LEVEL"] = str(max(-(-cores // jobs), 2))
    durations = os.path.join(LOGS, "durations")
    if jobs > 1:
        presets = longest_first(presets, durations)
    totals = Totals()
    took = run_presets(presets, jobs, clock, totals)
    if presets:
        keep_durations(durations, {name: took[name] for name in presets if name in took})
    if checks:
        source_checks(clock, totals, cores)
    else:
        say("clang-format, clang-tidy, flake8 and shellcheck not run: they run with every preset, or with --quick")
    if presets:
        slowest(took, jobs, totals)
    # The failed tests in brief, printed again at the very end, where a
    # CI's shortened view of the console still shows them.
    with open(os.path.join(LOGS, "failed-tests"), "w") as file:
        file.writelines(line + "\n" for line in totals.digests)
    if totals.failures:
        if totals.digests:
            say("failed tests (each one's output in full above, and in its preset's log):", *totals.digests)
        say(*("FAILED: " + failure for failure in totals.failures))
    else:
        say("all passed: {} preset{} in {}; logs in {}/".format(
            len(presets), "" if len(presets) == 1 else "s", clock.since(0), LOGS))
    say("tests: {} passed, {} failed, {} skipped".format(totals.passed, totals.failed, totals.skipped))
    return 1 if totals.failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(130)
