#!/usr/bin/env python3
"""Tests of heapmark-check, the command users run: each starts the build
tree's command as a child process on this build's release programs and
faults, with real checkers (valgrind, the C library alone, sanitizer builds
made by --build) or with small shell checkers that do one odd thing each.

  heapmark_check_test.py COMMAND [TESTCLASS...]

COMMAND is the build tree's heapmark-check. Exits 77 (skipped, for CTest)
when a test was skipped for a missing tool and none failed; each skip
prints its reason.
"""

import importlib.machinery
import importlib.util
import json
import os
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

COMMAND = None
MEMCHECK = ["valgrind", "--leak-check=full", "--error-exitcode=1"]


def load_command():
    """The command as a module, for the table of its normaliser."""
    loader = importlib.machinery.SourceFileLoader("heapmark_check", COMMAND)
    spec = importlib.util.spec_from_loader("heapmark_check", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def needs(*tools):
    missing = [tool for tool in tools if not shutil.which(tool)]
    return unittest.skipIf(missing, "missing tool: {} (Debian package {})".format(
        ", ".join(missing), {"valgrind": "valgrind", "clang++": "clang", "g++": "g++", "ms_print": "valgrind"}.get(
            missing[0], missing[0])) if missing else "")


class Scratch:
    """A temporary directory for one command: its TMPDIR and working
    directory, so that what it leaves behind shows."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="heapmark-check-test.")
        self.tmp = os.path.join(self.dir, "tmp")
        self.cwd = os.path.join(self.dir, "cwd")
        os.makedirs(self.tmp)
        os.makedirs(self.cwd)

    def left(self):
        return sorted(os.listdir(self.tmp)) + sorted(os.listdir(self.cwd))

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def processes_with(marker):
    """Pids of live processes whose command line holds the marker."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/{}/cmdline".format(entry), "rb") as file:
                cmdline = file.read().replace(b"\0", b" ")
            with open("/proc/{}/stat".format(entry), "rb") as file:
                state = file.read().rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        if marker.encode() in cmdline and state != b"Z":
            found.append(int(entry))
    return found


class Case(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch()

    def tearDown(self):
        self.scratch.remove()

    def env(self, extra=None):
        env = dict(os.environ, TMPDIR=self.scratch.tmp)
        env.update(extra or {})
        return env

    def run_check(self, *args, timeout=600, env=None):
        started = time.monotonic()
        run = subprocess.run([COMMAND] + list(args), cwd=self.scratch.cwd, env=self.env(env), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        run.seconds = time.monotonic() - started
        run.out = run.stdout.decode()
        run.err = run.stderr.decode()
        return run

    def verdicts(self, run):
        """{program: (verdict, says)} from the text output."""
        table = {}
        for line in run.out.splitlines()[:-1]:
            parts = line.split(None, 2)
            table[parts[0]] = (parts[1], parts[2] if len(parts) > 2 else "")
        return table

    def assertNothingLeft(self):
        self.assertEqual(self.scratch.left(), [], "the command left files in its TMPDIR or working directory")

    def assertStatus(self, run, status):
        self.assertEqual(run.returncode, status, "stdout:\n{}\nstderr:\n{}".format(run.out, run.err))


class NormaliserTest(unittest.TestCase):
    """The rule of "differs", on its own: what a line becomes, and what the
    clean runs teach."""

    @classmethod
    def setUpClass(cls):
        cls.check = load_command()

    def test_normalised_lines(self):
        paths = [("/tmp/heapmark-check.x/runs/leak.1", "RUN"), ("/usr/lib/heapmark/faults/leak/heapmark", "PROGRAM")]
        table = [
            # A process id in valgrind's prefixes.
            ("==12345== Invalid read of size 1", "==PID== Invalid read of size 1"),
            ("--4711-- Reading syms from /usr/lib/x86_64-linux-gnu/libc.so.6",
             "--PID-- Reading syms from /usr/lib/x86_64-linux-gnu/libc.so.6"),
            # Addresses, with and without 0x, but not a decimal number of as many digits.
            ("   at 0x4849013: operator new[](unsigned long)", "at 0xADDR: operator new[](unsigned long)"),
            ("55d0c0a00000-55d0c0a21000 rw-p 00000000 00:00 0", "0xADDR-0xADDR rw-p 00000000 00:00 INODE"),
            ("allocated 12345678 times", "allocated 12345678 times"),
            # Plain decimal numbers are evidence.
            ("in use at exit: 128 bytes in 1 blocks", "in use at exit: 128 bytes in 1 blocks"),
            ("in use at exit: 127 bytes in 1 blocks", "in use at exit: 127 bytes in 1 blocks"),
            ("total heap usage: 3 allocs, 3 frees, 76,928 bytes allocated",
             "total heap usage: 3 allocs, 3 frees, 76,928 bytes allocated"),
            # Times and durations.
            ("elapsed: 0.25s, user 12 ms", "elapsed: DURATION, user DURATION"),
            ("started 2026-12-15 06:12:16", "started DATE"),
            ("calls to allocation functions: 3 (1000/s)", "calls to allocation functions: 3 (RATE)"),
            # A memory map's inode is the file's, not the run's evidence.
            ("55f77191b000-55f77191c000 r--p 00000000 fe:01 5349675    /usr/lib/heapmark/faults/leak/heapmark",
             "0xADDR-0xADDR r--p 00000000 fe:01 INODE PROGRAM"),
            # A map's range whose ends happen to hold no hex letter, and its inode,
            # where the line is copied with something before it.
            ("maps: 555555554000-555555556000 r-xp 00001000 103:02 12345678 /usr/bin/x",
             "maps: 0xADDR-0xADDR r-xp 00001000 103:02 INODE /usr/bin/x"),
            ("==1== 00:00:00:01.234 Memcheck", "==PID== TIME Memcheck"),
            # Seconds since 1970, near now (dmalloc's log), but not any ten digits.
            ("{}: 3: Dmalloc version '5.6.5'".format(int(time.time()) - 5), "EPOCH: 3: Dmalloc version '5.6.5'"),
            ("checksum 4000000000 of 1000000000", "checksum 4000000000 of 1000000000"),
            # Short hexadecimal values are evidence (mtrace's sizes); long ones are addresses.
            ("@ ./heapmark:[0x55d0c1200b2c] + 0x55d0c1211eb0 0x7f", "@ ./heapmark:[0xADDR] + 0xADDR 0x7f"),
            ("@ ./heapmark:[0x55d0c1200b2c] + 0x55d0c1211eb0 0x80", "@ ./heapmark:[0xADDR] + 0xADDR 0x80"),
            # ...but a caller's place in its file, in brackets, is an address however short.
            ("@ ./heapmark:[0x10ac] + 0x55d0c1211eb0 0x80", "@ ./heapmark:[0xADDR] + 0xADDR 0x80"),
            # A resident set size is the kernel's page count, not the heap's.
            # ...and so is a count of page faults; mimalloc's elapsed time can read `0.-01 s`.
            ("process: user: 0.002 s, system: 0.000 s, faults: 1, rss: 15.7 MiB, commit: 32.0 MiB",
             "process: user: DURATION, system: DURATION, faults: N, rss: RSS, commit: 32.0 MiB"),
            ("elapsed:       0.-01 s", "elapsed: DURATION"),
            ("peak RSS (including heaptrack overhead): 4.08M", "peak RSS (including heaptrack overhead): RSS"),
            # Column padding: a right-aligned number's width moves the blanks before it.
            ("  12.345 us [  4711] | main() {", "DURATION [ 4711] | main() {"),
            ("   9.1 us [ 4711] |   main() {", "DURATION [ 4711] | main() {"),
            # This run's paths.
            ("writing /tmp/heapmark-check.x/runs/leak.1/report.1234",
             "writing RUN/report.1234"),
            ("Command: /usr/lib/heapmark/faults/leak/heapmark", "Command: PROGRAM"),
        ]
        for line, expected in table:
            with self.subTest(line=line):
                self.assertEqual(self.check.normalise(line, paths), expected)

    def lines(self, *texts, stream="stderr"):
        return [(stream, self.check.normalise(text), text) for text in texts]

    def test_learnt_from_the_clean_runs(self):
        # heaptrack names its file by the process id, a decimal number that the
        # fixed rules keep: three clean runs show that it varies.
        clean = [self.lines("writing heaptrack.heapmark.{}.zst".format(pid), "peak: 128 bytes",
                            "ERROR SUMMARY: 0 errors") + (self.lines("a line of one run") if pid == 2 else [])
                 for pid in (101, 2, 3003)]
        noise = self.check.learn(clean)
        baseline = noise.apply(clean[0])
        table = [
            # Only the pid differs: silent.
            (self.lines("writing heaptrack.heapmark.77.zst", "peak: 128 bytes", "ERROR SUMMARY: 0 errors"), [], []),
            # A line that one clean run had, and a fault run has, is noise.
            (self.lines("writing heaptrack.heapmark.77.zst", "a line of one run", "peak: 128 bytes",
                        "ERROR SUMMARY: 0 errors"), [], []),
            # 127 is not 128: the clean runs never varied there.
            (self.lines("writing heaptrack.heapmark.77.zst", "peak: 127 bytes", "ERROR SUMMARY: 0 errors"),
             ["peak: 127 bytes"], ["peak: 128 bytes"]),
            # A new line, whatever else is alike.
            (self.lines("writing heaptrack.heapmark.77.zst", "peak: 128 bytes", "Invalid free()",
                        "ERROR SUMMARY: 0 errors"), ["Invalid free()"], []),
        ]
        for run, new, missing in table:
            with self.subTest(run=[raw for _, _, raw in run]):
                found_new, found_missing = self.check.difference(baseline, noise.apply(run))
                self.assertEqual([raw for _, _, raw in found_new], new)
                self.assertEqual([raw for _, _, raw in found_missing], missing)


@needs("valgrind")
class MemcheckTest(Case):
    """The main path: memcheck as CI runs it, on the release build's programs."""

    def test_memcheck_catches_and_gates(self):
        run = self.run_check("--expect", "leak", "--", *MEMCHECK)
        self.assertStatus(run, 0)
        table = self.verdicts(run)
        self.assertEqual(list(table)[0], "control")
        self.assertEqual(table["control"][0], "silent")
        for fault in ("leak", "double-free", "overflow-read", "uninitialised-read"):
            self.assertEqual(table[fault][0], "caught", run.out)
        self.assertEqual(table["double-free"][1], "Invalid free() / delete / delete[] / realloc()")
        self.assertEqual(table["uninitialised-read"][1], "Conditional jump or move depends on uninitialised value(s)")
        # The clean program's own words, and a correct program's.
        self.assertIn("ERROR SUMMARY: 0 errors from 0 contexts", table["control"][1])
        self.assertEqual(table["no-allocation"][0], "shown")
        self.assertRegex(run.out.splitlines()[-1], r"^19 faults: \d+ caught, \d+ shown")
        self.assertNotIn("\x1b", run.out + run.err, "escape codes into a pipe")
        self.assertNothingLeft()

    def test_expected_fault_not_caught(self):
        # memcheck shows the 127-byte block only in its heap summary.
        run = self.run_check("--expect", "leak,wrong-size", "--only", "leak,wrong-size", "--", *MEMCHECK)
        self.assertStatus(run, 1)
        self.assertIn("expected caught, but: wrong-size shown", run.err)

    def test_json(self):
        run = self.run_check("--format", "json", "--runs", "2", "--only", "leak,no-allocation", "--", *MEMCHECK)
        self.assertStatus(run, 0)
        document = json.loads(run.out)
        self.assertEqual(document["checker"], MEMCHECK)
        self.assertEqual(set(document["control"]), {"verdict", "says", "runs"})
        self.assertEqual(document["control"]["verdict"], "silent")
        self.assertGreaterEqual(len(document["control"]["runs"]), 3)
        self.assertEqual(list(document["faults"]), ["leak", "no-allocation"])
        leak = document["faults"]["leak"]
        self.assertEqual(leak["verdict"], "caught")
        self.assertEqual([r["status"] for r in leak["runs"]], [1, 1])
        for entry in document["faults"].values():
            self.assertEqual(set(entry), {"verdict", "says", "runs"})
            for one in entry["runs"]:
                self.assertEqual(set(one), {"status", "seconds"})
                self.assertGreater(one["seconds"], 0)

    def test_false_positive(self):
        # It counts the runtimes' blocks still reachable at exit as errors.
        run = self.run_check("--", "valgrind", "--leak-check=full", "--errors-for-leak-kinds=all",
                             "--run-libc-freeres=no", "--run-cxx-freeres=no", "--error-exitcode=1")
        self.assertStatus(run, 2)
        self.assertIn("this setup reports a clean program: a false positive (exit status 1)", run.err)
        self.assertIn("still reachable:", run.err)
        self.assertEqual(run.out, "")
        self.assertNothingLeft()


class ExitStatusTest(Case):
    """Each exit status, and which wins."""

    def test_env_does_not_look(self):
        run = self.run_check("--", "env")
        self.assertStatus(run, 3)
        self.assertIn("the checker reacted to no fault: is it running?", run.err)
        self.assertIn("printed nothing either", run.err)
        table = self.verdicts(run)
        # The C library ends the double free itself.
        self.assertEqual(table["double-free"], ("libc", "free(): double free detected in tcache 2"))
        self.assertEqual(table["leak"][0], "silent")

    def test_the_c_library_with_the_checker(self):
        # glibc's malloc checks make the C library end an overflow that it
        # lets pass alone: its words, but the checker's doing. A double free
        # it ends alone too.
        run = self.run_check("--only", "overflow-write,double-free,leak", "--",
                             "env", "LD_PRELOAD=libc_malloc_debug.so.0", "MALLOC_CHECK_=3")
        self.assertStatus(run, 0)
        table = self.verdicts(run)
        self.assertEqual(table["overflow-write"], ("caught", "free(): invalid pointer"))
        self.assertEqual(table["double-free"][0], "libc")
        self.assertEqual(table["leak"][0], "silent")

    def test_misspelt_preload(self):
        run = self.run_check("--", "env", "LD_PRELOAD=libnosuch.so")
        self.assertStatus(run, 3)
        self.assertIn("is it running?", run.err)
        self.assertIn("cannot be preloaded", run.err)

    def test_clean_output_changed(self):
        # Exit 0, but the program's 20 bytes are not there exactly once.
        for checker in (["sh", "-c", '"$0"; "$0"', "{}"], ["sh", "-c", '"$0" >/dev/null', "{}"]):
            with self.subTest(checker=checker):
                run = self.run_check("--", *checker)
                self.assertStatus(run, 2)
                self.assertIn("standard output does not hold the program's 20 bytes `begin app1begin app2`, once",
                              run.err)

    def test_expect_with_a_checker_that_does_not_look(self):
        run = self.run_check("--expect", "leak", "--", "env")
        self.assertStatus(run, 3)
        self.assertIn("expected caught, but: leak silent", run.err)

    def test_cannot_run(self):
        not_executable = os.path.join(self.scratch.dir, "checker")
        with open(not_executable, "w") as file:
            file.write("#!/bin/sh\n")
        table = [
            (["--", "heapmark-no-such-checker"], "the checker `heapmark-no-such-checker` was not found on PATH"),
            (["--", "/nonexistent/checker"], "the checker `/nonexistent/checker` was not found"),
            (["--", not_executable], "is not executable"),
            # env itself runs, but cannot run what it is given: 127 on the clean program.
            (["--", "env", "heapmark-no-such-program", "{}"], "exit status 127 on the clean program"),
            (["--build", "heapmark-no-such-compiler -O2", "--", "env"],
             "--build: the compiler `heapmark-no-such-compiler` was not found"),
        ]
        for args, message in table:
            with self.subTest(args=args):
                run = self.run_check(*args)
                self.assertStatus(run, 4)
                self.assertIn(message, run.err)
                self.assertLess(run.seconds, 10)
                self.assertNothingLeft()

    def test_usage(self):
        table = [
            (["--bogus", "--", "env"], "unrecognized arguments: --bogus"),
            (["env"], "no `--` before the checker"),
            (["--"], "no checker after `--`"),
            (["--only", "leak,no-such-fault", "--", "env"], "--only: no such fault: no-such-fault"),
            (["--expect", "no-such-fault", "--", "env"], "--expect: no such fault: no-such-fault"),
            (["--only", "leak", "--expect", "double-free", "--", "env"], "--only leaves it out"),
            (["--runs", "0", "--", "env"], "--runs must be at least 1"),
            (["--format", "xml", "--", "env"], "invalid choice: 'xml'"),
            (["--timeout", "0", "--", "env"], "--timeout must be more than 0"),
            # A usage error wins over a checker that is not there.
            (["--bogus", "--", "heapmark-no-such-checker"], "unrecognized arguments"),
        ]
        for args, message in table:
            with self.subTest(args=args):
                run = self.run_check(*args)
                self.assertStatus(run, 64)
                self.assertIn(message, run.err)
                self.assertEqual(len(run.err.strip().splitlines()), 1, run.err)
                self.assertNothingLeft()

    def test_help_and_version(self):
        run = self.run_check("--help")
        self.assertStatus(run, 0)
        self.assertIn("heapmark-check [OPTIONS] -- CHECKER [ARGS...]", run.out)
        run = self.run_check("--version")
        self.assertStatus(run, 0)
        self.assertRegex(run.out, r"^heapmark-check \d+\.\d+\.\d+\n$")


# A checker that runs the program ({}) and, for the faults named in
# HEAPMARK_TEST_FAULTS, does one odd thing: the shell fixtures below.
def odd_checker(action):
    return ["sh", "-c", 'case "$0" in */faults/$HEAPMARK_TEST_FAULT/*) ' + action + ";; esac; exec \"$0\"", "{}"]


class PlacesTest(Case):
    """{} and {report}, and --report-with."""

    def test_program_in_place(self):
        # Were {} not replaced, env would run "{}" and the command would stop with 4.
        run = self.run_check("--only", "leak", "--", "env", "{}", "an-argument-after-the-program")
        self.assertStatus(run, 3)

    def test_report_files(self):
        # The checker writes a report file named after {report}; only that says
        # how the program ended, so without it every fault would be silent.
        checker = ["sh", "-c", '"$0" 2>/dev/null; echo "the program ended $?" > "$1.txt"; echo other > "$1-second.txt"',
                   "{}", "{report}"]
        run = self.run_check("--only", "leak,double-free", "--", *checker)
        self.assertStatus(run, 0)
        table = self.verdicts(run)
        self.assertEqual(table["double-free"], ("shown", "the program ended 134"))
        self.assertEqual(table["leak"][0], "silent")
        self.assertNothingLeft()

    def test_report_with(self):
        checker = ["sh", "-c", '"$0"; echo "the program ended $?" > "$1"', "{}", "--report={report}"]
        checker[2] = '"$0" 2>/dev/null; echo "the program ended $?" > "${1#--report=}"'
        run = self.run_check("--only", "double-free", "--report-with", "sed s/ended/stopped/ {report}", "--", *checker)
        self.assertStatus(run, 0)
        self.assertEqual(self.verdicts(run)["double-free"], ("shown", "the program stopped 134"))

    def test_report_command_status(self):
        # The report command decides, as mtrace's script does: it exits 1 on
        # what it flags, and its status counts as the checker's.
        checker = ["sh", "-c", '"$0" 2>/dev/null; echo "the program ended $?" > "$1"', "{}", "{report}"]
        reader = "sh -c 'cat \"$0\"; ! grep -q \"ended 134\" \"$0\"' {report}"
        run = self.run_check("--only", "leak,double-free", "--report-with", reader, "--", *checker)
        self.assertStatus(run, 0)
        table = self.verdicts(run)
        self.assertEqual(table["double-free"], ("caught", "the program ended 134"))
        self.assertEqual(table["leak"][0], "silent")

    @needs("valgrind", "ms_print")
    def test_massif_report(self):
        run = self.run_check("--only", "wrong-size", "--report-with", "ms_print --threshold=0 {report}", "--",
                             "valgrind", "--tool=massif", "--threshold=0", "--massif-out-file={report}")
        self.assertStatus(run, 0)
        verdict, says = self.verdicts(run)["wrong-size"]
        self.assertEqual(verdict, "shown")


class RunsTest(Case):
    """Parallel runs, --keep, timeouts, leftovers, varies, not-run."""

    def test_parallel(self):
        checker = ["sh", "-c", 'sleep 0.5; exec "$0"', "{}"]
        only = ("--only", "leak,double-free,wrong-size")
        one = self.run_check("-j", "1", *only, "--", *checker)
        many = self.run_check("-j", "8", *only, "--", *checker)
        self.assertStatus(one, 3)
        self.assertStatus(many, 3)
        # Six runs of half a second each under the checker.
        self.assertGreaterEqual(one.seconds, 3.0)
        self.assertLess(many.seconds, 2.5)
        self.assertEqual(self.verdicts(one), self.verdicts(many))

    def test_keep(self):
        keep = os.path.join(self.scratch.dir, "kept")
        run = self.run_check("--keep", keep, "--only", "leak,double-free", "--", "env")
        self.assertStatus(run, 3)
        names = sorted(os.listdir(keep))
        expected = sorted("{}.{}".format(program, suffix) for program in
                          ("plain.1", "control.1", "control.2", "control.3", "leak.1", "double-free.1",
                           "leak.plain.1", "double-free.plain.1")
                          for suffix in ("out", "err", "status"))
        self.assertEqual(names, expected)
        with open(os.path.join(keep, "control.1.out")) as file:
            self.assertEqual(file.read(), "begin app1begin app2")
        with open(os.path.join(keep, "double-free.1.status")) as file:
            self.assertEqual(file.read(), "signal SIGABRT\n")
        self.assertNothingLeft()

    def test_timeout_kills_the_group(self):
        marker = "299.{}".format(os.getpid())
        run = self.run_check("--timeout", "2", "--only", "leak,double-free", "--",
                             *odd_checker("sleep {0} & sleep {0}".format(marker)), env={"HEAPMARK_TEST_FAULT": "leak"})
        self.assertStatus(run, 3)
        self.assertEqual(self.verdicts(run)["leak"], ("timeout", "no end in 2 s"))
        self.assertLess(run.seconds, 30)
        self.assertEqual(processes_with("sleep " + marker), [])
        self.assertNothingLeft()

    def test_leftover_processes(self):
        marker = "298.{}".format(os.getpid())
        run = self.run_check("--only", "leak,double-free", "--",
                             *odd_checker("(sleep {} &)".format(marker)), env={"HEAPMARK_TEST_FAULT": "double-free"})
        self.assertStatus(run, 3)
        self.assertIn("the checker left 1 process behind on double-free: killed", run.err)
        self.assertEqual(processes_with("sleep " + marker), [])

    def test_varies(self):
        # The second run of a fault under this checker says a word more.
        seen = os.path.join(self.scratch.dir, "seen")
        run = self.run_check("-j", "1", "--runs", "2", "--only", "leak", "--",
                             *odd_checker('if [ -e "$SEEN" ]; then echo again >&2; else : > "$SEEN"; fi'),
                             env={"HEAPMARK_TEST_FAULT": "leak", "SEEN": seen})
        self.assertStatus(run, 0)
        self.assertEqual(self.verdicts(run)["leak"], ("varies", "shown=1,silent=1: again"))

    def test_not_run(self):
        # A directory of builds laid out like the installed one: the clean
        # program, the leak, and a use-after-reuse that says it could not do
        # its fault, as the real one does when the address never comes back.
        programs = os.path.join(self.scratch.dir, "programs")
        clean = load_command_layout("clean")
        leak = load_command_layout("fault").replace("{id}", "leak")
        for name, source in (("clean", clean), ("faults/leak", leak)):
            os.makedirs(os.path.join(programs, name))
            os.symlink(source, os.path.join(programs, name, "heapmark"))
        os.makedirs(os.path.join(programs, "faults", "use-after-reuse"))
        reuse = os.path.join(programs, "faults", "use-after-reuse", "heapmark")
        with open(reuse, "w") as file:
            file.write("#!/bin/sh\nprintf 'begin app1'\n"
                       "echo \"heapmark: the released block's address did not come back in 4000000 allocations\" >&2\n"
                       "exit 1\n")
        os.chmod(reuse, 0o755)
        run = self.run_check("--programs", programs, "--only", "leak,use-after-reuse,double-free", "--", "env")
        table = self.verdicts(run)
        self.assertEqual(table["use-after-reuse"],
                         ("not-run", "heapmark: the released block's address did not come back in 4000000 allocations"))
        self.assertEqual(table["double-free"][0], "not-run")
        self.assertIn("no build of it at", table["double-free"][1])
        self.assertStatus(run, 3)


def load_command_layout(key):
    module = load_command()
    return module.layout_path(key)


class InterruptTest(Case):
    """Ctrl-C and SIGTERM end every child and leave no file behind."""

    def interrupt(self, signum, expected):
        marker = "297.{}".format(os.getpid())
        command = subprocess.Popen([COMMAND, "-j", "8", "--", "sh", "-c", 'sleep {}; exec "$0"'.format(marker), "{}"],
                                   cwd=self.scratch.cwd, env=self.env(), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 20
            while len(processes_with("sleep " + marker)) < 3 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreaterEqual(len(processes_with("sleep " + marker)), 3, "the runs did not start")
            command.send_signal(signum)
            out, err = command.communicate(timeout=20)
        finally:
            if command.poll() is None:
                command.kill()
                command.wait()
        self.assertEqual(command.returncode, expected, err.decode())
        self.assertIn("interrupted", err.decode())
        self.assertEqual(processes_with("sleep " + marker), [])
        self.assertNothingLeft()

    def test_sigint(self):
        self.interrupt(signal.SIGINT, 130)

    def test_sigterm(self):
        self.interrupt(signal.SIGTERM, 143)


class TerminalTest(Case):
    """A progress line on a terminal; none into a pipe (MemcheckTest checks the pipe)."""

    def test_progress_on_a_terminal(self):
        leader, follower = pty.openpty()
        command = subprocess.Popen([COMMAND, "--only", "leak,double-free", "--", "env"], cwd=self.scratch.cwd,
                                   env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=follower)
        os.close(follower)
        terminal = b""
        while True:
            ready, _, _ = select.select([leader], [], [], 30)
            if not ready:
                break
            try:
                chunk = os.read(leader, 4096)
            except OSError:
                break
            if not chunk:
                break
            terminal += chunk
        out = command.stdout.read()
        command.wait(timeout=30)
        os.close(leader)
        self.assertEqual(command.returncode, 3)
        # The clean program's runs, with the checker and without, and each
        # fault's, with it and without.
        self.assertIn(b"\r\x1b[Kheapmark-check: 8/8 runs done", terminal)
        self.assertNotIn(b"\x1b", out, "the table goes to a pipe here")


@needs("g++", "clang++", "valgrind")
class BuildTest(Case):
    """--build: the user's compiler and flags, in a temporary directory."""

    def test_gcc(self):
        run = self.run_check("--build", "g++ -O2", "--only", "leak,overflow-read", "--expect", "leak,overflow-read",
                             "--", *MEMCHECK)
        self.assertStatus(run, 0)
        self.assertNothingLeft()

    def test_clang_address_sanitizer(self):
        run = self.run_check("--build", "clang++ -O1 -g -fsanitize=address",
                             "--only", "overflow-write,use-after-free-read,no-allocation",
                             "--expect", "overflow-write", "--", "env", "ASAN_OPTIONS=detect_leaks=0")
        self.assertStatus(run, 0)
        table = self.verdicts(run)
        self.assertEqual(table["overflow-write"][0], "caught")
        self.assertIn("AddressSanitizer: heap-buffer-overflow", table["overflow-write"][1])
        self.assertEqual(table["no-allocation"][0], "silent")
        self.assertNothingLeft()

    def test_compiler_fails(self):
        run = self.run_check("--build", "g++ -fno-such-flag-at-all", "--", "env")
        self.assertStatus(run, 4)
        first = run.err.splitlines()[0]
        self.assertIn("--build `g++ -fno-such-flag-at-all` could not build the clean program (status 1)", first)
        self.assertIn("-fno-such-flag-at-all", run.err.split("\n", 1)[1])
        self.assertNothingLeft()


@needs("valgrind")
class ReadmeTest(Case):
    """The README's example: its command, run here, prints what the README shows
    (but for the seconds the runs took)."""

    def test_readme_output(self):
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
        with open(readme) as file:
            text = file.read()
        section = text[text.index("## Check your own checker"):]
        command = section[section.index("```sh\n") + 6:]
        command = command[:command.index("\n")]
        block = section[section.index("<!-- heapmark-check output:"):
                        section.index("<!-- end of heapmark-check output -->")]
        shown = block[block.index("```text\n") + 8:block.rindex("```")]
        words = shlex.split(command)
        self.assertEqual(words[0], "./build/release/heapmark-check")
        run = self.run_check(*words[1:])
        self.assertStatus(run, 0)
        seconds = re.compile(r"in \d+\.\d s$", re.M)
        self.assertEqual(seconds.sub("in N s", run.out), seconds.sub("in N s", shown),
                         "the README's output differs from this run's; paste this run's:\n" + run.out)


def main(argv):
    global COMMAND
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    COMMAND = os.path.abspath(argv[1])
    loader = unittest.TestLoader()
    names = argv[2:]
    suite = loader.loadTestsFromNames(names, sys.modules[__name__]) if names else \
        loader.loadTestsFromModule(sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if result.failures or result.errors:
        return 1
    if result.skipped:
        for test, reason in result.skipped:
            print("skipped: {}: {}".format(test.id(), reason))
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
