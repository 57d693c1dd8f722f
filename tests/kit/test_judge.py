"""The judge, rule by rule, on runs recorded from real checkers on this
machine (tests/kit/judge_cases/*.json, written by record_judge_case.py):
each case's recordings go back to the judge, which must give the verdict and
the words heapmark-check gave when they were recorded."""

import glob
import json
import os
import unittest

from heapmark_check import judge, verdicts
from record_judge_case import SOURCE_TREE, judged

CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "judge_cases")
RUN_KEYS = {"status", "error", "report_status", "stdout", "stderr", "report"}


def load_cases():
    cases = []
    for path in sorted(glob.glob(os.path.join(CASES, "*.json"))):
        with open(path) as file:
            cases.append((os.path.basename(path), json.load(file)))
    return cases


class JudgeCasesTest(unittest.TestCase):
    """Each fixture's verdict and words, from its recorded runs."""

    def check(self, cases):
        for name, case in cases:
            with self.subTest(case=name, rule=case["rule"]):
                expected = verdicts.named(case["expect"]["verdict"])
                got = judged(case)
                why = "{}: the judge gives {!r}; {}".format(name, got, case["about"])
                self.assertIs(got.verdict, expected, why)
                self.assertEqual(got.says, case["expect"]["says"], why)
                self.assertEqual({verdict.word: count for verdict, count in got.counts.items()},
                                 case["expect"].get("counts", {}), why)

    def test_cases(self):
        cases = list(load_cases())
        self.assertTrue(cases, "no judge cases in " + CASES)
        self.check(cases)

    def test_cases_are_whole(self):
        # A fixture cut down or hand-edited out of shape would test nothing.
        for name, case in load_cases():
            with self.subTest(case=name):
                if case.get("clean_report"):
                    # The command stops at the first clean run that is not clean.
                    self.assertTrue(case["clean"], "no clean run under the checker")
                    self.assertNotIn("runs", case)
                    for run in case["clean"] + [case["clean_plain"]]:
                        self.assertEqual(set(run), RUN_KEYS)
                    continue
                self.assertGreaterEqual(len(case["clean"]), 3, "the clean runs teach the noise: three or more")
                self.assertTrue(case["runs"], "no run of the fault under the checker")
                for run in (case["clean"] + case.get("neutral", []) + case["runs"] + case.get("twin", [])
                            + [case["plain"], case["clean_plain"]]):
                    self.assertEqual(set(run), RUN_KEYS)
                for run in case["clean"]:
                    self.assertEqual(run["status"], 0, "a clean run that did not end 0 stops heapmark-check")
                for word in (SOURCE_TREE, "/heapmark-check.", "/record-judge-case."):
                    self.assertNotIn(word, json.dumps(case), "a path of the recording machine is left in")


class ProgramOutputTest(unittest.TestCase):
    """What of a run's standard output is the program's: its markers, whole,
    cut short, or with a byte of them changed by the fault's own write."""

    def test_table(self):
        cases = [
            # (standard output, what is left as the checker's, whether whole)
            (b"begin app1begin app2", b"", True),
            (b"==7== a line\nbegin app1begin app2", b"==7== a line\n", True),
            # tcmalloc, write start-16384: a byte of the output buffer changed.
            (b"\x01egin app1begin app2", b"", False),
            # tcmalloc, write start-16383: the next byte.
            (b"b\x01gin app1begin app2", b"", False),
            # A byte left out, or one put in.
            (b"bgin app1begin app2", b"", False),
            (b"begin app1begin  app2", b"", False),
            (b"begin app1\x01egin app2", b"", False),
            (b"begin app1", b"", False),
            (b"begin app1begi", b"", False),
            # Two bytes changed is not the program's output.
            (b"bxgin apq1", b"bxgin apq1", False),
            (b"Leak of 128 bytes\n", b"Leak of 128 bytes\n", False),
        ]
        for data, left, whole in cases:
            with self.subTest(data=data):
                self.assertEqual(judge.program_output(data), (left, whole))


if __name__ == "__main__":
    unittest.main()
