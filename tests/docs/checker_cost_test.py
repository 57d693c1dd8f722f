#!/usr/bin/env python3
"""checker_cost.py's writing of the cost table into a page, on the
fixture page tests/docs/fixtures/checker_cost/checkers.md and measurements
made up here (nothing is measured): a measurement of some cases (--case)
merges their rows into the table beside the others; one of every case
replaces the table.
"""

import pathlib
import unittest

from heapmark_tools import checker_cost

ROOT = pathlib.Path(__file__).resolve().parents[2]

PAGE = (ROOT / "tests" / "docs" / "fixtures" / "checker_cost" / "checkers.md").read_text()
ROWS = ["plain", "asan", "dhat", "hwasan-arm64", "memcheck"]


def figures(clean_ms, faults_ms, slowest_ms, built=False):
    return {"built": built, "clean_median": clean_ms / 1000, "faults_median": faults_ms / 1000,
            "per_fault": {"leak": faults_ms / 1000, "use-after-reuse": slowest_ms / 1000},
            "packages": {"valgrind": "1:3.19.0-1"}}


def measurement(only, cases, plain=(5.0, 4.0)):
    cases = dict(cases)
    cases.setdefault("plain", figures(plain[0], plain[1], plain[1]))
    return {"commit": "abc1234", "started": "2026-12-16 09:00", "finished": "09:02", "machine": "the test's machine",
            "runs": 5, "jobs": 2, "load": [0.5, 1.5], "build": "release", "cases": cases, "only": only}


def table(page):
    """The page's cost table: its rows' case names, its notes' case names, and
    the page's lines outside the rows and notes."""
    lines = page.split("\n")
    rows = [line for line in lines if checker_cost.ROW.match(line)]
    notes = [line for line in lines if checker_cost.NOTE.match(line)]
    rest = [line for line in lines if line not in rows and line not in notes]
    return rows, notes, rest


def names(lines, pattern):
    return [pattern.match(line).group(1) for line in lines]


class MergeTest(unittest.TestCase):
    def test_a_case_measured_again_replaces_its_row_in_place(self):
        page = checker_cost.updated(PAGE, measurement(["memcheck"], {"memcheck": figures(500, 520, 640)}))
        rows, notes, rest = table(page)
        old_rows, _, old_rest = table(PAGE)
        self.assertEqual(names(rows, checker_cost.ROW), ROWS)
        # Its x plain is set against the plain run measured with it (5 and 4
        # ms), not the table's plain row (4 and 3 ms).
        self.assertEqual(rows[4], "| `memcheck` (measured again, below) | 500.0 | 100.0 | 520.0 | 130.0 |"
                                  " `use-after-reuse` 640.0 | `valgrind` 1:3.19.0-1 |")
        self.assertEqual(rows[:4], old_rows[:4])
        self.assertEqual(notes, ["- `memcheck` measured again 2026-12-16 09:00 to 09:02 UTC on the test's machine"
                                 " (1-minute load 0.5-1.5), with heapmark-check from the `release` build of commit"
                                 " abc1234, `--runs 5`, `-j 2`; its `x plain` against the plain run measured with it:"
                                 " 5.0 ms clean, 4.0 ms faults."])
        # The header, the text around the block and the markers stay; the
        # note comes with a blank line before it.
        self.assertEqual([line for line in rest if line], [line for line in old_rest if line])
        self.assertIn("| `memcheck` (measured again, below) |", page.split(checker_cost.END)[0])
        self.assertTrue(page.endswith("Text below the table, which a merge keeps too.\n"))

    def test_a_new_case_goes_in_at_its_place_in_name_order(self):
        for case, where, built, marks in [
            ("duma", 3, False, "measured again, below"),
            ("heaptrack", 3, False, "measured again, below"),
            ("uftrace", 5, False, "measured again, below"),
            ("abc", 1, False, "measured again, below"),  # plain stays first
            ("asan", 1, True, "its own build; measured again, below"),
        ]:
            with self.subTest(case=case):
                page = checker_cost.updated(PAGE, measurement([case], {case: figures(10, 12, 20, built)}))
                rows, notes, _ = table(page)
                expected = list(ROWS)
                if case not in expected:
                    expected.insert(where, case)
                self.assertEqual(names(rows, checker_cost.ROW), expected)
                self.assertTrue(rows[where].startswith("| `{}` ({}) | 10.0 | 2.0 | 12.0 | 3.0 |".format(case, marks)),
                                rows[where])
                self.assertEqual(names(notes, checker_cost.NOTE), [case])
                self.assertEqual(checker_cost.table_rows(page), expected)

    def test_a_case_measured_twice_keeps_one_row_and_one_note(self):
        once = checker_cost.updated(PAGE, measurement(["dhat"], {"dhat": figures(300, 310, 400)}))
        twice = checker_cost.updated(once, measurement(["dhat"], {"dhat": figures(200, 210, 250)}, plain=(2.0, 2.0)))
        rows, notes, _ = table(twice)
        self.assertEqual(names(rows, checker_cost.ROW), ROWS)
        self.assertEqual(rows[2], "| `dhat` (measured again, below) | 200.0 | 100.0 | 210.0 | 105.0 |"
                                  " `use-after-reuse` 250.0 | `valgrind` 1:3.19.0-1 |")
        self.assertEqual(len(notes), 1)
        self.assertIn("2.0 ms clean, 2.0 ms faults.", notes[0])

    def test_notes_follow_the_rows_order(self):
        page = checker_cost.updated(PAGE, measurement(["uftrace"], {"uftrace": figures(40, 41, 45)}))
        page = checker_cost.updated(page, measurement(["memcheck", "dhat"], {
            "memcheck": figures(500, 520, 640), "dhat": figures(300, 310, 400)}))
        rows, notes, _ = table(page)
        self.assertEqual(names(rows, checker_cost.ROW), ROWS + ["uftrace"])
        self.assertEqual(names(notes, checker_cost.NOTE), ["dhat", "memcheck", "uftrace"])

    def test_a_case_not_measured_says_why_in_its_row(self):
        page = checker_cost.updated(PAGE, measurement(["hwasan-arm64"], {
            "hwasan-arm64": {"not_measured": "not run in this build: hwasan: this build has no HWAddressSanitizer"}}))
        rows, notes, _ = table(page)
        self.assertEqual(rows[3], "| `hwasan-arm64` (measured again, below) | not measured: not run in this build:"
                                  " hwasan: this build has no HWAddressSanitizer | | | | | |")
        self.assertEqual(len(notes), 1)

    def test_plain_is_measured_again_only_with_every_case(self):
        with self.assertRaises(SystemExit):
            checker_cost.updated(PAGE, measurement(["plain"], {}))

    def test_a_line_it_does_not_know_under_the_table_stops_it(self):
        page = PAGE.replace("<!-- end of checker cost -->", "a stray line\n<!-- end of checker cost -->")
        with self.assertRaises(SystemExit):
            checker_cost.updated(page, measurement(["dhat"], {"dhat": figures(300, 310, 400)}))

    def test_a_measurement_of_every_case_replaces_the_table(self):
        merged = checker_cost.updated(PAGE, measurement(["dhat"], {"dhat": figures(300, 310, 400)}))
        page = checker_cost.updated(merged, measurement([], {"memcheck": figures(500, 520, 640)}))
        rows, notes, rest = table(page)
        self.assertEqual(names(rows, checker_cost.ROW), ["plain", "memcheck"])
        self.assertEqual(rows[1], "| `memcheck` | 500.0 | 100.0 | 520.0 | 130.0 | `use-after-reuse` 640.0 |"
                                  " `valgrind` 1:3.19.0-1 |")
        self.assertEqual(notes, [])
        self.assertTrue(any(line.startswith("Measured 2026-12-16 09:00 to 09:02 UTC") for line in rest))
        self.assertTrue(page.startswith("# A page with a checker cost table\n"))
        self.assertTrue(page.endswith("Text below the table, which a merge keeps too.\n"))


# heapmark-check's JSON document for a setup that ends the clean program by a
# signal (`-- sh -c 'ulimit -c 0; "$0"; kill -SEGV $$' {}`), as it wrote it:
# clean runs, and no fault run.
BROKE_THE_CLEAN_PROGRAM = """{
  "schema": 1, "checker": ["sh", "-c", "ulimit -c 0; \\"$0\\"; kill -SEGV $$", "{}"], "exit": 2,
  "control": {"verdict": "caught", "says": "it ends by signal SIGSEGV under the checker, and exits 0 without it",
              "runs": [{"status": "signal SIGSEGV", "seconds": 0.034}, {"status": "signal SIGSEGV", "seconds": 0.036},
                       {"status": "signal SIGSEGV", "seconds": 0.039}]},
  "faults": {},
  "notes": ["this setup breaks the clean program: it ends by signal SIGSEGV under the checker, and exits 0 without it"]
}"""


class FiguresTest(unittest.TestCase):
    def test_a_setup_that_breaks_the_clean_program_is_not_measured(self):
        value = checker_cost.figures(None, BROKE_THE_CLEAN_PROGRAM, 2, "")
        self.assertEqual(value, {"not_measured": "it cannot run the clean program clean (heapmark-check exited 2:"
                                                 " this setup breaks the clean program: it ends by signal SIGSEGV"
                                                 " under the checker, and exits 0 without it)"})
        page = checker_cost.updated(PAGE, measurement(["leaktracer"], {"leaktracer": value}))
        self.assertIn("| `leaktracer` (measured again, below) | not measured: it cannot run the clean program clean"
                      " (heapmark-check exited 2: this setup breaks the clean program", page)


if __name__ == "__main__":
    unittest.main(verbosity=2)
