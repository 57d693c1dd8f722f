"""heapmark-check's reports for CI: JUnit XML read by a JUnit consumer, JSON
for every exit status, and --output, which writes the chosen format to a
file while standard output gets the text."""

import json
import os
import unittest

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
        run = self.run_check("--format", "json", "--output", os.path.join(self.scratch.dir, "no", "such", "dir.json"),
                             "--only", "leak", "--", "env")
        self.assertStatus(run, 4)
        self.assertIn("--output", run.err)
