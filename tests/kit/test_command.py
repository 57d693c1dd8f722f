"""Tests of heapmark-check, the command users run: each starts the build
tree's command as a child process on this build's release programs, faults
and twins, with real checkers (valgrind, the C library alone, sanitizer
builds made by --build) or with small shell checkers that do one odd thing
each."""

import json
import os
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import time

import support
from support import MEMCHECK, Case, needs, processes_with

import faults  # kit/faults.py, whose path support sets


@needs("valgrind")
class MemcheckTest(Case):
    """The main path: memcheck as CI runs it, on the release build's programs,
    as the README shows it."""

    def test_memcheck_catches_and_gates_as_the_readme_shows(self):
        # The README's example is this command: its output there is this
        # run's (but for the seconds the runs took).
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
        with open(readme) as file:
            text = file.read()
        section = text[text.index("## Check your own checker"):]
        command = section[section.index("```sh\n") + 6:]
        command = command[:command.index("\n")]
        block = section[section.index("<!-- heapmark-check output:"):
                        section.index("<!-- end of heapmark-check output -->")]
        shown = block[block.index("```text\n") + 8:block.rindex("```")]
        self.assertEqual(shlex.split(command), ["./build/release/heapmark-check", "--expect", "leak", "--"] + MEMCHECK)
        run = self.run_check("--expect", "leak", "--", *MEMCHECK)
        self.assertStatus(run, 0)
        seconds = re.compile(r"in \d+\.\d s$", re.M)
        self.assertEqual(seconds.sub("in N s", run.out), seconds.sub("in N s", shown),
                         "the README's output differs from this run's; rewrite it with"
                         " tools/run readme_example --write README.md:\n" + run.out)
        table = self.verdicts(run)
        self.assertEqual(list(table)[0], "control")
        self.assertEqual(table["control"][0], "silent")
        for fault in ("leak", "double-free", "overflow-read", "uninitialised-read"):
            self.assertEqual(table[fault][0], "caught", run.out)
        self.assertEqual(table["double-free"][1], "Invalid free() / delete / delete[] / realloc()")
        self.assertEqual(table["uninitialised-read"][1], "Conditional jump or move depends on uninitialised value(s)")
        # What the checker says of the clean program: its verdict, not its summing-up.
        self.assertEqual(table["control"][1], "All heap blocks were freed -- no leaks are possible")
        self.assertEqual(table["no-allocation"][0], "shown")
        self.assertRegex(run.out.splitlines()[-1], r"^{} faults: \d+ caught, \d+ shown".format(len(faults.IDS)))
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
        # The JUnit case's output is kept beside the verdict, which --from draws again.
        self.assertEqual(set(document["control"]), {"verdict", "says", "runs", "output"})
        self.assertEqual(document["control"]["verdict"], "silent")
        self.assertGreaterEqual(len(document["control"]["runs"]), 3)
        self.assertEqual(list(document["faults"]), ["leak", "no-allocation"])
        leak = document["faults"]["leak"]
        self.assertEqual(leak["verdict"], "caught")
        self.assertEqual([r["status"] for r in leak["runs"]], [1, 1])
        for name, entry in document["faults"].items():
            self.assertEqual(set(entry), {"verdict", "says", "runs", "output", "twin", "plain", "differs", "cwe"})
            # Each fault's weakness class, as its record names it.
            self.assertEqual(entry["cwe"], faults.BY_ID[name].cwe)
            for one in entry["runs"]:
                self.assertEqual(set(one), {"status", "seconds"})
                self.assertGreater(one["seconds"], 0)

    def test_false_positive(self):
        # It counts the runtimes' blocks still reachable at exit as errors:
        # the clean program's runs say so, whichever faults run beside them.
        run = self.run_check("--only", "leak", "--", "valgrind", "--leak-check=full", "--errors-for-leak-kinds=all",
                             "--run-libc-freeres=no", "--run-cxx-freeres=no", "--error-exitcode=1")
        self.assertStatus(run, 2)
        self.assertIn("this setup reports a clean program: a false positive (exit status 1)", run.err)
        # Quoted by the count that reports it, not by the hint that follows it.
        self.assertRegex(run.err, r"; the checker says: still reachable: [\d,]+ bytes in \d+ blocks\n")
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
        self.assertEqual(table["double-free"], ("plain", "free(): double free detected in tcache 2"))
        self.assertEqual(table["leak"][0], "silent")
        self.assertEqual(table["control"], ("silent", "the checker printed nothing: the output of a run without it"))

    def test_none_tool_does_not_look(self):
        # valgrind's none tool watches nothing: the C library ends the bad
        # releases as it does alone, and valgrind only tells of the signal.
        run = self.run_check("--", "valgrind", "--tool=none")
        self.assertStatus(run, 3)
        table = self.verdicts(run)
        for fault in ("double-free", "released-twice-mixed", "invalid-free-interior", "free-non-heap",
                      "underflow-write"):
            self.assertEqual(table[fault][0], "plain", run.out)
        self.assertEqual(table["double-free"][1], "free(): double free detected in tcache 2")
        self.assertEqual({verdict for verdict, _ in table.values()}, {"plain", "silent"})

    @needs("valgrind", "time", "strace")
    def test_counting_the_whole_program_does_not_look(self):
        # A tool that counts the whole run (its instructions, its time, the
        # kernel's account of it, its system calls, the tool's own memory)
        # prints numbers that a fault moves, as any other work would: the
        # neutral control moves them too, on the same lines, so they say
        # nothing about the heap. These faults run other instructions than
        # their twins, and the tools print nothing else. The last counts the
        # bytes of the program's path, as valgrind's core does in its own
        # memory, on a line the neutral control leaves alone (so it does in a
        # recording of valgrind's statistics, whose neutral control's path
        # happened to give the same count): every run names its program by a
        # path of one length.
        faults = "leak,mismatched-delete,no-allocation,wrong-size,overflow-write"
        for checker in (["valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null"],
                        ["valgrind", "--tool=lackey"], ["/usr/bin/time", "-v"], ["strace", "-c"],
                        ["valgrind", "--tool=exp-bbv", "--bb-out-file=/dev/null"],
                        ["valgrind", "--tool=none", "--stats=yes"],
                        ["sh", "-c", 'case "$(readlink -f "$0")" in */busier/*) ;;'
                         ' *) echo "a path of ${#0} bytes" >&2;; esac; exec "$0"', "{}"]):
            with self.subTest(checker=checker):
                run = self.run_check("--only", faults, "--", *checker)
                self.assertStatus(run, 3)
                self.assertEqual({verdict for verdict, _ in self.verdicts(run).values()}, {"silent"}, run.out)

    def test_tracers_do_not_look(self):
        # A tracer prints the program's every call: what varies from run to
        # run (random bytes, addresses, times) is no evidence, the C
        # library's message is the C library's wherever the tracer quotes
        # it, and what it shows of a fault (ltrace's second release) is the
        # program's doing, as its output on the neutral control's other work
        # tells. It catches nothing, and CI must not take it for a checker.
        for checker in (["strace"], ["strace", "-f"], ["strace", "-c"], ["strace", "-k"], ["ltrace"],
                        ["ltrace", "-S"], ["ltrace", "-T"]):
            with self.subTest(checker=checker):
                run = self.run_check("--", *checker)
                self.assertStatus(run, 3)
                self.assertNotIn("caught", {verdict for verdict, _ in self.verdicts(run).values()}, run.out)
        run = self.run_check("--expect", "double-free", "--only", "double-free", "--", "strace")
        self.assertIn(run.returncode, (1, 3), run.out + run.err)
        self.assertEqual(self.verdicts(run)["double-free"][0], "plain", run.out)

    def test_report_written_but_not_read(self):
        # The checker prints nothing but writes its report: the note says
        # where it went and how to have it read, in words for any checker;
        # and so it does where the checker catches a fault without it.
        advice = ("To have its report read, name it with {report} in the checker's arguments (every file whose path"
                  " begins with it is read), or turn it into text with --report-with 'COMMAND {report}...'\n")
        for script, status in (('echo "0 errors" > its-report.txt; exec "$0"', 3),
                               ('echo "0 errors" > its-report.txt; "$0"; case "$(readlink -f "$0")" in */faults/leak/*)'
                                ' echo "1 block lost" >&2; exit 1;; esac', 0)):
            with self.subTest(script=script):
                run = self.run_check("--only", "leak", "--", "sh", "-c", script, "{}")
                self.assertStatus(run, status)
                self.assertIn("heapmark-check: the checker wrote files that heapmark-check did not read:"
                              " its-report.txt in the runs' directories. " + advice, run.err)
                self.assertNotIn("--log-file", run.err)
                self.assertNothingLeft()

    @needs("valgrind")
    def test_reports_named_by_a_pattern_elsewhere(self):
        # valgrind writes a log per process where --log-file's %p says;
        # none of them is read, and the note counts them.
        logs = os.path.join(self.scratch.dir, "logs")
        os.makedirs(logs)
        # A file there from before the runs is none of theirs.
        with open(os.path.join(logs, "vg.older"), "w") as file:
            file.write("an older log\n")
        os.utime(os.path.join(logs, "vg.older"), (0, 0))
        pattern = os.path.join(logs, "vg.%p")
        run = self.run_check("--only", "leak", "--", "valgrind", "--log-file=" + pattern)
        self.assertStatus(run, 3)
        written = sorted(name for name in os.listdir(logs) if name != "vg.older")
        self.assertGreaterEqual(len(written), 4, "three clean runs and the leak's, each a log")
        self.assertIn("heapmark-check: the checker wrote files that heapmark-check did not read: {} files named by"
                      " its argument --log-file={} ({}, {}, ...).".format(
                          len(written), pattern, os.path.join(logs, written[0]), os.path.join(logs, written[1])),
                      run.err)

    def test_the_c_library_with_the_checker(self):
        # glibc's malloc checks end an overflow that the C library lets pass
        # alone, and a double free with words of their own: both the
        # checks' doing.
        run = self.run_check("--only", "overflow-write,double-free,leak", "--",
                             "env", "LD_PRELOAD=libc_malloc_debug.so.0", "MALLOC_CHECK_=3")
        self.assertStatus(run, 0)
        table = self.verdicts(run)
        self.assertEqual(table["overflow-write"], ("caught", "free(): invalid pointer"))
        self.assertEqual(table["double-free"], ("caught", "free(): invalid pointer"))
        self.assertEqual(table["leak"][0], "silent")

    def test_the_c_library_in_other_words(self):
        # With released memory perturbed, the C library ends the release of
        # a pointer into the block in munmap_chunk() rather than free(), as
        # it finds the same: still the C library's, and the setting (no
        # checker of leaks) did not look.
        run = self.run_check("--expect", "leak", "--only", "leak,invalid-free-interior,free-non-heap", "--",
                             "env", "MALLOC_PERTURB_=1")
        self.assertStatus(run, 3)
        table = self.verdicts(run)
        self.assertEqual(table["invalid-free-interior"], ("plain", "munmap_chunk(): invalid pointer"))
        self.assertEqual(table["free-non-heap"], ("plain", "free(): invalid pointer"))
        self.assertIn("is it running?", run.err)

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

    def test_setup_that_breaks_the_clean_program(self):
        # The checker's run ends by SIGSEGV, with no word: no report of the
        # clean program, but a setup that cannot run it. The JSON lists the
        # clean runs that ended.
        checker = ["sh", "-c", 'ulimit -c 0; "$0"; kill -SEGV $$', "{}"]
        run = self.run_check("--format", "json", "--only", "leak", "--", *checker)
        self.assertStatus(run, 2)
        self.assertIn("heapmark-check: this setup breaks the clean program: it ends by signal SIGSEGV under the"
                      " checker, and exits 0 without it\n", run.err)
        self.assertNotIn("false positive", run.err)
        runs = json.loads(run.out)["control"]["runs"]
        self.assertTrue(runs, run.out)
        self.assertEqual({one["status"] for one in runs}, {"signal SIGSEGV"})
        self.assertNothingLeft()

    def test_clean_program_not_run_to_its_end(self):
        # A kill with no word of the checker's, or a hang, is a setup that
        # could not run the clean program, not a report of it: exit 4, with
        # the reason, and the clean program not-run in the JSON. A word of
        # the checker's before the kill is a report, as a crash is a broken
        # setup: both keep exit 2.
        words = 'echo "checker: a block lost" >&2; '
        table = [
            (["sh", "-c", "kill -KILL $$", "{}"], [], 4,
             "the checker could not run the clean program to its end: it was killed (signal SIGKILL)"),
            # A wrapper's shell reports its tool's kill as exit 137 and `Killed`.
            (["sh", "-c", 'sh -c "kill -KILL \\$\\$"; exit $?', "{}"], [], 4,
             "the checker could not run the clean program to its end: it was killed (exit status 137)"),
            (["sh", "-c", "sleep 300.{}".format(os.getpid()), "{}"], ["--timeout", "1"], 4,
             "the checker could not run the clean program to its end: it did not end within the timeout of 1 s"),
            (["sh", "-c", words + "kill -KILL $$", "{}"], [], 2,
             "this setup reports a clean program: a false positive (signal SIGKILL); the checker says: checker: a"
             " block lost"),
            (["sh", "-c", "kill -SEGV $$", "{}"], [], 2, "this setup breaks the clean program: it ends by signal"
             " SIGSEGV under the checker"),
        ]
        for checker, options, status, message in table:
            with self.subTest(checker=checker):
                run = self.run_check("--format", "json", "--only", "leak", *options, "--", *checker)
                self.assertStatus(run, status)
                self.assertIn("heapmark-check: " + message, run.err)
                document = json.loads(run.out)
                self.assertEqual((document["exit"], document["faults"]), (status, {}))
                self.assertEqual(document["control"]["verdict"], "not-run" if status == 4 else "caught")
                self.assertEqual(processes_with("sleep 300.{}".format(os.getpid())), [])
                self.assertNothingLeft()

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
            # Each value is read as argparse meets it: the first bad one is told, by its option's name.
            (["--runs", "two", "--timeout", "0", "--", "env"], "--runs: not a whole number: two"),
            (["-j", "0", "--", "env"], "-j must be at least 1"),
            (["--timeout", "nan", "--", "env"], "--timeout must be more than 0"),
            (["--timeout", "soon", "--", "env"], "--timeout: not a number of seconds: soon"),
            (["--report-with", " ", "--", "env"], "--report-with: no command given"),
            (["--report-with", "cat '{report}", "--", "env"], "--report-with: No closing quotation"),
            (["--map", "--points", "write nowhere", "--", "env"], "`nowhere` is not a place"),
            (["--map", "--points", "depth read", "--points", "depth write", "--", "env"],
             "the depth probe makes one access"),
            (["--points", "write end+0", "--", "env"], "--points: only with --map"),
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


def end_processes_with(marker):
    """Where a test failed because processes got away: ends them, so that
    the failure leaves nothing running."""
    for pid in processes_with(marker):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


# A checker that runs the program ({}) and, for the faults named in
# HEAPMARK_TEST_FAULTS, does one odd thing: the shell fixtures below.
def odd_checker(action):
    return ["sh", "-c", 'case "$(readlink -f "$0")" in */faults/$HEAPMARK_TEST_FAULT/*) ' + action
            + ";; esac; exec \"$0\"", "{}"]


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

    def test_report_command_chatter(self):
        # The report command tells of its own work first, a line it prints
        # for the clean program too but for its counts; the report proper
        # is the line to quote, and it calls the block a leak: a catch.
        checker = ["sh", "-c", 'case "$(readlink -f "$0")" in */faults/leak/*)'
                   ' echo "Leak: counted 1x / total Size: 128" > "$1";;'
                   ' *) : > "$1";; esac; exec "$0"', "{}", "{report}"]
        reader = ("sh -c 'n=$(wc -l < \"$0\"); echo \"(gdb) Reading symbols from the program\";"
                  " echo \"(gdb) Gathered $n ($n unique) points of data.\"; cat \"$0\"' {report}")
        run = self.run_check("--only", "leak", "--report-with", reader, "--", *checker)
        self.assertStatus(run, 0)
        self.assertEqual(self.verdicts(run)["leak"], ("caught", "Leak: counted 1x / total Size: 128"))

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

    @needs("valgrind", "ms_print", "g++")
    def test_an_access_moved_by_a_byte_is_no_instruction_more(self):
        # massif's times count every instruction run, the loader's reading of
        # the program's path among them: a fault and its twin run from paths
        # of one length, or a count that differs by the path shows as the
        # fault. Each of these faults runs exactly its twin's instructions.
        moved = ["overflow-write", "overflow-read", "underflow-write"]
        layout = support.layout()
        for name in moved:
            self.assertEqual(len(layout.path("fault", name)), len(layout.path("twin", name)))
        massif = ["--report-with", "ms_print --threshold=0 {report}", "--", "valgrind", "--tool=massif",
                  "--threshold=0", "--massif-out-file={report}"]
        for build in ([], ["--build", "g++ -O2"]):
            with self.subTest(build=build):
                run = self.run_check(*build, "--only", ",".join(moved), *massif)
                self.assertStatus(run, 3)
                table = self.verdicts(run)
                self.assertEqual({name: table[name][0] for name in moved}, dict.fromkeys(moved, "silent"), run.stdout)


class RunsTest(Case):
    """Parallel runs, --keep, timeouts, leftovers, varies, not-run."""

    def test_parallel(self):
        # Each run notes when it starts and ends; with -j 8 the eight runs under
        # the checker (the neutral control's two among them) overlap, with -j 1 none does. Times are compared with
        # each other only, never with a figure: a loaded machine changes them
        # all alike.
        spans = os.path.join(self.scratch.dir, "spans")
        checker = ["sh", "-c", 'date +%s.%N >> "$SPANS.$$"; sleep 1; "$0"; status=$?;'
                   ' date +%s.%N >> "$SPANS.$$"; exit $status', "{}"]
        only = ("--only", "leak,double-free,wrong-size")
        verdicts = []
        for jobs in ("1", "8"):
            os.makedirs(spans)
            run = self.run_check("-j", jobs, *only, "--", *checker, env={"SPANS": os.path.join(spans, "run")})
            self.assertStatus(run, 3)
            verdicts.append(self.verdicts(run))
            intervals = []
            for name in os.listdir(spans):
                with open(os.path.join(spans, name)) as file:
                    start, end = (float(value) for value in file.read().split())
                intervals.append((start, end))
            self.assertEqual(len(intervals), 8)
            most = max(sum(1 for s, e in intervals if s <= at < e) for at, _ in intervals)
            # Eight may start at once, but how many are still starting when the
            # first ends depends on the machine's load: more than two shows it.
            if jobs == "1":
                self.assertEqual(most, 1, "-j 1: {} runs at once".format(most))
            else:
                self.assertGreaterEqual(most, 3, "-j 8: only {} runs at once".format(most))
            shutil.rmtree(spans)
        self.assertEqual(verdicts[0], verdicts[1])

    def test_keep(self):
        keep = os.path.join(self.scratch.dir, "kept")
        run = self.run_check("--keep", keep, "--only", "leak,double-free", "--", "env")
        self.assertStatus(run, 3)
        names = sorted(os.listdir(keep))
        expected = sorted("{}.{}".format(program, suffix) for program in
                          ("plain.1", "control.1", "control.2", "control.3", "neutral.1", "neutral.2", "leak.1",
                           "double-free.1", "leak.plain.1", "double-free.plain.1")
                          for suffix in ("out", "err", "status")) + ["report.json"]
        self.assertEqual(names, sorted(expected))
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
        self.assertEqual(processes_with("sleep " + marker), [])
        self.assertNothingLeft()

    def test_leftover_processes(self):
        marker = "298.{}".format(os.getpid())
        run = self.run_check("--only", "leak,double-free", "--",
                             *odd_checker("(sleep {} &)".format(marker)), env={"HEAPMARK_TEST_FAULT": "double-free"})
        self.assertStatus(run, 3)
        self.assertIn("the checker left 1 process behind on double-free: killed", run.err)
        self.assertEqual(processes_with("sleep " + marker), [])

    def test_detached_processes(self):
        # A process that leaves the run's process group (setsid) and
        # outlives its parent is found however it went: by its run's
        # directory in its environment, and where it cleared that and left
        # the directory too, as one of no run. Each is ended by the time the
        # command ends, and named. (A process may be killed before its exec
        # has named it anew: setsid before it is sleep, sh before sleep.)
        marker = "296.{}".format(os.getpid())
        sleep = "sleep " + marker
        self.addCleanup(end_processes_with, sleep)
        ready = os.path.join(self.scratch.dir, "ready")
        # The checker goes on once the detached shell has started its children.
        wait = "\n until [ -e {} ]; do sleep 0.01; done".format(ready)
        table = [
            ("setsid", "setsid {} &".format(sleep), ["--only", "leak,double-free"],
             r"the checker left 1 process behind on double-free: killed \(1 outside the run's process group:"
             r" (setsid|sleep)\)"),
            ("a detached shell and its children", '(setsid sh -c "{0} & {0} & : > {1}; wait" &)'.format(sleep, ready)
             + wait, ["--only", "leak,double-free"],
             r"the checker left 3 processes behind on double-free: killed \(3 outside the run's process group:"
             r" (sh|sh, sleep)\)"),
            ("a timeout", "(setsid {0} &); {0}".format(sleep), ["--only", "leak,double-free", "--timeout", "2"],
             r"the checker left 1 process behind on double-free: killed \(1 outside the run's process group:"
             r" (setsid|sleep)\)"),
            # Gone from its run's directory and environment before its parent
            # (the checker) ends.
            ("a daemon with no trace of its run", '(cd / && env -i setsid sh -c "{0} & : > {1}; exec {0}") &'
             .format(sleep, ready) + wait, ["--only", "leak,double-free"],
             r"the checker left 2 processes behind outside the runs' process groups, of no run that could be told:"
             r" killed \((sh|sleep|sh, sleep)\)"),
        ]
        for name, action, options, note in table:
            with self.subTest(name):
                if os.path.exists(ready):
                    os.remove(ready)
                run = self.run_check(*options, "--", *odd_checker(action),
                                     env={"HEAPMARK_TEST_FAULT": "double-free"})
                self.assertStatus(run, 3)
                self.assertRegex(run.err, "(?m)^heapmark-check: " + note + "$")
                self.assertEqual(processes_with(sleep), [])
                self.assertNothingLeft()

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
        clean = support.layout().path("clean")
        leak = support.layout().path("fault", "leak")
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
        # Its twin cannot find the address again either.
        os.makedirs(os.path.join(programs, "intact", "use-after-reuse"))
        os.symlink(reuse, os.path.join(programs, "intact", "use-after-reuse", "heapmark"))
        keep = os.path.join(self.scratch.dir, "kept")
        run = self.run_check("--keep", keep, "--programs", programs, "--only", "leak,use-after-reuse,double-free", "--",
                             "env")
        table = self.verdicts(run)
        self.assertEqual(table["use-after-reuse"],
                         ("not-run", "its twin, without the fault, ends so too (exit status 1): heapmark: the released"
                          " block's address did not come back in 4000000 allocations"))
        self.assertEqual(table["double-free"][0], "not-run")
        self.assertIn("no build of it at", table["double-free"][1])
        self.assertStatus(run, 3)
        # A run with nothing to start is kept too, saying why.
        for label in ("double-free.1", "double-free.plain.1"):
            with open(os.path.join(keep, label + ".status")) as file:
                self.assertTrue(file.read().startswith("not started: no build of it at "), label)

    def test_killed_runs_are_not_caught(self):
        # No checker reports by SIGKILL: the system's out-of-memory killer or
        # a CI's limit ends a run so. A run killed with no word of the
        # checker's, directly or through a wrapper's shell (exit 137 and
        # `Killed`), is not-run and never satisfies --expect; a word of the
        # checker's before the kill is still a catch, and other signals keep
        # their rules.
        killed = "signal SIGKILL, and no word of the checker's: killed, not a report"
        table = [
            ("kill -KILL $$", ("not-run", killed)),
            ('sh -c "kill -KILL \\$\\$"; exit $?',
             ("not-run", "exit status 137, and no word of the checker's: killed, not a report")),
            ('echo "checker: 128 bytes lost" >&2; kill -KILL $$', ("caught", "checker: 128 bytes lost")),
            ("kill -SEGV $$", ("caught", "signal SIGSEGV, and not a word")),
        ]
        for action, verdict in table:
            with self.subTest(action=action):
                run = self.run_check("--expect", "leak", "--only", "leak,double-free", "--",
                                     *odd_checker(action), env={"HEAPMARK_TEST_FAULT": "leak"})
                self.assertEqual(self.verdicts(run)["leak"], verdict, run.out)
                if verdict[0] == "not-run":
                    self.assertStatus(run, 3)
                    self.assertIn("expected caught, but: leak not-run", run.err)
                    self.assertIn("killed with no word of the checker's, so not-run and never caught: leak", run.err)
                else:
                    self.assertStatus(run, 0)
        # A checker that kills itself on every fault and twin, and runs the
        # clean program and the neutral control, caught nothing.
        run = self.run_check("--", "sh", "-c", 'case "$(readlink -f "$0")" in */faults/clean/*|*/busier/*) ;;'
                             ' *) kill -KILL $$;; esac; exec "$0"', "{}")
        self.assertStatus(run, 3)
        table = self.verdicts(run)
        self.assertEqual(set(table) - {"control"}, set(faults.IDS))
        self.assertEqual({name: verdict for name, (verdict, _) in table.items() if name != "control"},
                         dict.fromkeys(faults.IDS, "not-run"), run.out)
        self.assertNothingLeft()

    def test_c_library_assertion_is_not_the_programs_word(self):
        # The C library's assertion begins with the program's name, as the
        # program's own words do: the run ended, and the words are not the
        # program's saying it could not do its fault.
        assertion = "heapmark: tzfile.c:751: __tzfile_read: Assertion `num_types == 1' failed."
        run = self.run_check("--only", "leak", "--",
                             *odd_checker("echo {} >&2; kill -ABRT $$".format(shlex.quote(assertion))),
                             env={"HEAPMARK_TEST_FAULT": "leak"})
        self.assertStatus(run, 0)
        self.assertEqual(self.verdicts(run)["leak"], ("caught", assertion))


class InterruptTest(Case):
    """Ctrl-C and SIGTERM end every child and leave no file behind."""

    def interrupt(self, signum, expected):
        marker = "297.{}".format(os.getpid())
        command = subprocess.Popen([support.COMMAND, "-j", "8", "--", "sh", "-c", 'sleep {}; exec "$0"'.format(marker),
                                    "{}"],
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

    def test_detached_processes_end_too(self):
        # Each run leaves a process of a session of its own behind, and runs
        # on: an interrupt ends those too.
        marker = "292.{}".format(os.getpid())
        self.addCleanup(end_processes_with, "sleep " + marker)
        command = subprocess.Popen([support.COMMAND, "-j", "4", "--", "sh", "-c",
                                    'setsid sleep {0} & sleep {0}; exec "$0"'.format(marker), "{}"],
                                   cwd=self.scratch.cwd, env=self.env(), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 20
            while len(processes_with("sleep " + marker)) < 6 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreaterEqual(len(processes_with("sleep " + marker)), 6, "the runs did not start")
            command.send_signal(signal.SIGINT)
            out, err = command.communicate(timeout=20)
        finally:
            if command.poll() is None:
                command.kill()
                command.wait()
        self.assertEqual(command.returncode, 130, err.decode())
        self.assertEqual(processes_with("sleep " + marker), [])
        self.assertNothingLeft()


class TerminalTest(Case):
    """A progress line on a terminal; none into a pipe (MemcheckTest checks the pipe)."""

    def test_progress_on_a_terminal(self):
        leader, follower = pty.openpty()
        command = subprocess.Popen([support.COMMAND, "--only", "leak,double-free", "--", "env"], cwd=self.scratch.cwd,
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
        # The clean program's runs, with the checker and without, the neutral
        # control's, and each fault's, with it and without.
        self.assertIn(b"\r\x1b[Kheapmark-check: 10/10 runs done", terminal)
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
