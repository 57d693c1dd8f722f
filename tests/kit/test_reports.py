"""heapmark-check's reports for CI: JUnit XML read by a JUnit consumer, JSON
for every exit status, and --output, which writes the chosen format to a
file while standard output gets the text."""

import json
import os
import re
import shutil
import stat
import subprocess
import unittest

import support
from support import MEMCHECK, Case, needs

try:
    import junitparser
except ImportError:
    junitparser = None


def junit_cases(path):
    """{test case name: (result kinds, result messages, system-out)} of a JUnit file."""
    xml = junitparser.JUnitXml.fromfile(path)
    cases = {}
    for suite in xml:
        for case in suite:
            results = case.result
            cases[case.name] = ([type(result).__name__ for result in results],
                                [result.message for result in results], case.system_out or "")
    return cases


@unittest.skipIf(junitparser is None, "missing: python3's junitparser (Debian package python3-junitparser)")
class JUnitTest(Case):

    def junit(self, *args, status):
        out = os.path.join(self.scratch.dir, "report.xml")
        run = self.run_check("--format", "junit", "--output", out, *args)
        self.assertStatus(run, status)
        # The terminal gets the text table all the same.
        if status in (0, 1, 3):
            self.assertRegex(run.out.splitlines()[-1], r"^\d+ faults?: ")
        return run, junit_cases(out)

    @needs("valgrind")
    def test_expected_fault_missed(self):
        run, cases = self.junit("--expect", "leak,wrong-size", "--only", "leak,wrong-size", "--", *MEMCHECK,
                                status=1)
        self.assertEqual(list(cases), ["control", "leak", "wrong-size"])
        kinds, messages, output = cases["wrong-size"]
        self.assertEqual(kinds, ["Failure"])
        # The checker's words, in the message; its output, in system-out.
        self.assertIn("expected caught, but shown: total heap usage:", messages[0])
        self.assertIn("HEAP SUMMARY", output)
        self.assertEqual(cases["leak"][0], [])
        self.assertIn("definitely lost", cases["leak"][2])
        self.assertEqual(cases["control"][0], [])

    def test_did_not_look(self):
        run, cases = self.junit("--only", "leak,double-free", "--", "env", status=3)
        kinds, messages, _ = cases["control"]
        self.assertEqual(kinds, ["Failure"])
        self.assertIn("the checker reacted to no fault", messages[0])
        # The C library's catch is no failure of the checker's, and no pass either.
        self.assertEqual(cases["double-free"][0], [])

    def test_clean_program_reported(self):
        checker = ["sh", "-c", '"$0"; echo "1 error: a block lost" >&2; exit 1', "{}"]
        run, cases = self.junit("--", *checker, status=2)
        kinds, messages, _ = cases["control"]
        self.assertEqual(kinds, ["Failure"])
        self.assertIn("a false positive", messages[0])
        self.assertIn("1 error: a block lost", messages[0])

    def test_cannot_run(self):
        run, cases = self.junit("--", "heapmark-no-such-checker", status=4)
        self.assertEqual(cases["control"][0], ["Error"])
        self.assertIn("was not found", cases["control"][1][0])


class JsonTest(Case):
    """JSON for every exit status, with its schema, and in a file by --output."""

    def document(self, run):
        document = json.loads(run.out)
        self.assertEqual(document["schema"], 1)
        self.assertEqual(document["exit"], run.returncode)
        return document

    def test_every_exit_status(self):
        table = [
            (["--", "heapmark-no-such-checker"], 4, "was not found on PATH"),
            (["--", "sh", "-c", '"$0"; echo "reported" >&2; exit 1', "{}"], 2, "a false positive"),
            (["--only", "leak", "--", "env"], 3, "reacted to no fault"),
            (["--bogus", "--", "env"], 64, "unrecognized arguments: --bogus"),
        ]
        for args, status, note in table:
            with self.subTest(args=args):
                run = self.run_check("--format", "json", *args)
                self.assertStatus(run, status)
                document = self.document(run)
                self.assertTrue(any(note in text for text in document["notes"]), document["notes"])
                self.assertNothingLeft()
        # A reported clean program: what the checker said of it.
        run = self.run_check("--format", "json", *table[1][0])
        self.assertEqual(self.document(run)["control"]["verdict"], "caught")
        self.assertEqual(self.document(run)["control"]["says"], "reported")

    def test_output_file(self):
        out = os.path.join(self.scratch.dir, "report.json")
        run = self.run_check("--format", "json", "--output", out, "--only", "leak,double-free", "--", "env")
        self.assertStatus(run, 3)
        with open(out) as file:
            document = json.load(file)
        self.assertEqual(document["faults"]["double-free"]["verdict"], "plain")
        self.assertEqual(list(document["faults"]), ["leak", "double-free"])
        # Standard output has the text table.
        self.assertTrue(run.out.startswith("control "), run.out)
        self.assertRegex(run.out, r"(?m)^double-free +plain +free\(\): double free detected")

    def test_output_not_writable(self):
        # Told before any run, as a usage error, in the JSON asked for too.
        missing = os.path.join(self.scratch.dir, "no", "such", "dir.json")
        run = self.run_check("--format", "json", "--output", missing, "--only", "leak", "--", "env")
        self.assertStatus(run, 64)
        self.assertIn("--output {}: no directory".format(missing), run.err)
        self.assertIn("--output", " ".join(self.document(run)["notes"]))


# A checker that notes each run it starts in $RUNS, then runs the program.
COUNTING = ["sh", "-c", 'echo "$0" >> "$RUNS"; exec "$0"', "{}"]


class OutputTest(Case):
    """--output: told before the first run where it cannot be written; a
    file replaced whole; the table printed whatever becomes of the file; and
    a checker's control characters never reach the terminal raw."""

    def setUp(self):
        super().setUp()
        self.runs = os.path.join(self.scratch.dir, "runs")

    def counted(self, *args, prefix=()):
        """The command under COUNTING, run behind `prefix` (a command that
        execs it), and how many runs under the checker it started."""
        command = list(prefix) + [support.COMMAND] + list(args) + ["--only", "leak", "--"] + COUNTING
        run = subprocess.run(command, cwd=self.scratch.cwd, env=self.env({"RUNS": self.runs}),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        run.out, run.err = run.stdout.decode(), run.stderr.decode()
        started = 0
        if os.path.exists(self.runs):
            with open(self.runs) as file:
                started = len(file.readlines())
            os.remove(self.runs)
        return run, started

    def test_bad_output_fails_before_any_run(self):
        directory = self.scratch.dir
        a_file = os.path.join(directory, "a-file")
        with open(a_file, "w") as file:
            file.write("not a directory\n")
        read_only = os.path.join(directory, "read-only")
        os.makedirs(read_only)
        table = [
            ("a missing directory", os.path.join(directory, "missing", "r.json"), (),
             "no directory " + os.path.join(directory, "missing")),
            ("a file for a directory", os.path.join(a_file, "r.json"), (), "Not a directory"),
            ("a directory", directory, (), "is a directory"),
            ("the full device", "/dev/full", (), "No space left on device"),
            ("no name", "", (), "--output: no file named"),
        ]
        if os.geteuid() != 0:
            os.chmod(read_only, 0o555)
            table.append(("a read-only directory", os.path.join(read_only, "r.json"), (), "Permission denied"))
        elif shutil.which("unshare"):
            # Root writes through a directory's mode: a read-only mount of
            # it, in a mount namespace of the test's own, refuses root too.
            table.append(("a read-only file system", os.path.join(read_only, "r.json"),
                          ["unshare", "--mount", "sh", "-c", 'mount --bind -o ro "$0" "$0" && exec "$@"', read_only],
                          "Read-only file system"))
        for name, path, prefix, message in table:
            with self.subTest(name):
                run, started = self.counted("--format", "json", "--output", path, prefix=prefix)
                self.assertEqual(run.returncode, 64, run.err)
                self.assertEqual(started, 0, "runs started before the --output error")
                self.assertIn("heapmark-check: --output" + (" " + path if path else ""), run.err)
                self.assertIn(message, run.err)
                self.assertEqual(os.listdir(read_only), [])
        # And a good one runs as asked.
        run, started = self.counted("--output", os.path.join(directory, "r.json"))
        self.assertEqual(run.returncode, 3, run.err)
        self.assertGreater(started, 0)

    def test_a_failed_write_still_prints_the_table(self):
        # The directory goes while the runs run (a CI's clean-up, say): the
        # verdicts are printed all the same, and the reason the file is not
        # there.
        directory = os.path.join(self.scratch.dir, "reports")
        os.makedirs(directory)
        out = os.path.join(directory, "report.json")
        checker = ["sh", "-c", 'case "$(readlink -f "$0")" in */faults/leak/*) rm -r "$REPORTS";'
                   ' echo "checker: 128 bytes lost" >&2; exit 1;; esac; exec "$0"', "{}"]
        run = self.run_check("--format", "json", "--output", out, "--only", "leak,double-free", "--", *checker,
                             env={"REPORTS": directory})
        self.assertStatus(run, 4)
        self.assertEqual(self.verdicts(run)["leak"], ("caught", "checker: 128 bytes lost"), run.out)
        self.assertRegex(run.out.splitlines()[-1], r"^2 faults: 1 caught, 1 plain;")
        self.assertIn("heapmark-check: --output {}: the report could not be written (No such file or directory);"
                      " the table on standard output is the result\n".format(out), run.err)
        self.assertFalse(os.path.exists(directory))

    def test_a_file_is_replaced_whole(self):
        # The report goes to a file beside it that then takes its name: a
        # second name of the old file (a hard link, or a reader that has it
        # open) keeps the old report whole, never half of the new one. The
        # old file's mode stays; a symbolic link stays one, its file
        # replaced; nothing else is left in the directory.
        directory = os.path.join(self.scratch.dir, "reports")
        os.makedirs(directory)
        out = os.path.join(directory, "report.json")
        with open(out, "w") as file:
            file.write("the old report\n")
        os.chmod(out, 0o640)
        os.link(out, os.path.join(directory, "old.json"))
        os.symlink("report.json", os.path.join(directory, "link.json"))
        run = self.run_check("--format", "json", "--output", os.path.join(directory, "link.json"), "--only", "leak",
                             "--", "env")
        self.assertStatus(run, 3)
        with open(out) as file:
            self.assertEqual(json.load(file)["exit"], 3)
        with open(os.path.join(directory, "old.json")) as file:
            self.assertEqual(file.read(), "the old report\n")
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o640)
        self.assertTrue(os.path.islink(os.path.join(directory, "link.json")))
        self.assertEqual(sorted(os.listdir(directory)), ["link.json", "old.json", "report.json"])
        # A new file gets the mode a plain write gives it.
        new = os.path.join(directory, "new.json")
        run = self.run_check("--format", "json", "--output", new, "--only", "leak", "--", "sh", "-c",
                             'umask 027; exec "$@"', "sh", support.COMMAND)
        self.assertEqual(stat.S_IMODE(os.stat(new).st_mode), 0o666 & ~umask())

    def test_standard_output_and_pipes(self):
        # /dev/stdout is standard output itself, wherever it goes (a file
        # here, which a file of its own would write over from its start):
        # the report, then the table. A pipe is written as it is, not
        # replaced by a file.
        captured = os.path.join(self.scratch.dir, "captured")
        for path in ("/dev/stdout", "/proc/self/fd/1"):
            with self.subTest(path), open(captured, "wb") as sink:
                run = subprocess.run([support.COMMAND, "--format", "json", "--output", path, "--only", "leak", "--",
                                      "env"], cwd=self.scratch.cwd, env=self.env(), stdin=subprocess.DEVNULL,
                                     stdout=sink, stderr=subprocess.PIPE, timeout=600)
                self.assertEqual(run.returncode, 3, run.stderr)
                with open(captured) as file:
                    text = file.read()
                document, end = json.JSONDecoder().raw_decode(text)
                self.assertEqual(document["exit"], 3)
                self.assertRegex(text[end:], r"^\ncontrol +silent .*\nleak +silent\n1 fault: 1 silent; ")
        fifo = os.path.join(self.scratch.dir, "fifo")
        os.mkfifo(fifo)
        reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
        try:
            run = self.run_check("--format", "json", "--output", fifo, "--only", "leak", "--", "env")
            got = reader.communicate(timeout=600)[0]
        finally:
            if reader.poll() is None:
                reader.kill()
                reader.wait()
        self.assertStatus(run, 3)
        self.assertEqual(json.loads(got)["exit"], 3)
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))

    def test_control_characters_are_shown_not_obeyed(self):
        # A checker that would retitle the terminal, clear it, move the
        # cursor and ring its bell (a CSI in UTF-8, and one as a bare byte):
        # its words are in the table, its control characters escaped, on
        # standard output and standard error alike. (A carriage return ends
        # a line, as a newline does, for the judge.)
        said = r"\033]0;owned\007\033[2J\033[1;1Hcaught\000 leak \302\233K\t\233K of 128 bytes"
        checker = ["sh", "-c", 'case "$(readlink -f "$0")" in */faults/leak/*) printf "$SAID\\n" >&2; exit 1;;'
                   ' esac; exec "$0"', "{}"]
        run = self.run_check("--only", "leak", "--", *checker, env={"SAID": said})
        self.assertStatus(run, 0)
        shown = "\\x1b]0;owned\\x07\\x1b[2J\\x1b[1;1Hcaught\\x00 leak \\x9bK\\x09\\x9bK of 128 bytes"
        self.assertEqual(self.verdicts(run)["leak"], ("caught", shown), run.out)
        # The clean program reported in those words: the message on standard error.
        clean = ["sh", "-c", '"$0"; printf "$SAID\\n" >&2; exit 1', "{}"]
        reported = self.run_check("--only", "leak", "--", *clean, env={"SAID": said})
        self.assertStatus(reported, 2)
        self.assertIn(shown, reported.err)
        outputs = [run.stdout, run.stderr, reported.stdout, reported.stderr]
        # Every other report on standard output escapes them as its format
        # does: the page and JUnit's XML as the table does, JSON as \u001b.
        for form, escaped in (("html", "\\x1b]0;owned\\x07"), ("junit", "\\x1b]0;owned\\x07"),
                              ("json", "\\u001b]0;owned\\u0007")):
            with self.subTest(form):
                other = self.run_check("--format", form, "--only", "leak", "--", *checker, env={"SAID": said})
                self.assertStatus(other, 0)
                self.assertIn(escaped, other.out)
                outputs.append(other.stdout)
        map_checker = ["sh", "-c", 'case "$(readlink -f "$0")" in */probe-faults/*) printf "$SAID\\n" >&2; exit 1;;'
                       ' esac; exec "$0" "$@"', "{}"]
        for form in ("text", "html"):
            with self.subTest("map", form=form):
                other = self.run_check("--map", "--format", form, "--points", "write end+0", "--", *map_checker,
                                       env={"SAID": said})
                self.assertStatus(other, 0)
                outputs.append(other.stdout)
        for text in outputs:
            self.assertEqual(re.findall(rb"[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]", text), [], text[:2000])


def umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask
