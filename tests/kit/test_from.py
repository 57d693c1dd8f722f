"""--from: a saved JSON report drawn again in any format, running nothing.

Each command runs with --keep, which keeps the command's JSON document
beside the runs (report.json, the document --format json prints); the
report drawn again from it with --from must be the file the run wrote in
that format, byte for byte, and exit with the run's status. A checker that
cannot be run shows that --from runs nothing."""

import html
import json
import os
import re
import unittest

from support import Case

# Catches the leak and nothing else, so that a report holds caught and
# missed faults, a failure in JUnit and lines that differ from the twin's.
LEAK_CATCHER = ["sh", "-c", '"$0"; s=$?; case "$(readlink -f "$0")" in */faults/leak/*) echo "1 error: a block lost"'
                ' >&2; exit 1;; esac; exit $s', "{}"]
# Catches the write at end+0 alone, for a map with more than one verdict.
END_CATCHER = ["sh", "-c", '"$0" "$@"; s=$?; case "$(readlink -f "$0"):$1" in */probe-faults/write/*:end+0) echo'
               ' "1 error: a write past the block" >&2; exit 1;; esac; exit $s', "{}"]
# Reports the clean program: the command stops before any fault runs.
CLEAN_REPORTER = ["sh", "-c", '"$0"; echo "1 error: a block lost" >&2; exit 1', "{}"]
FAULTS = ["--only", "leak,double-free,wrong-size"]


class Drawn:
    """One command's output in one format, and the same drawn by --from."""

    def __init__(self, case, fmt, options, checker, to_file, drawn_with):
        self.fmt = fmt
        scratch = case.scratch.dir
        keep = os.path.join(scratch, "kept-" + fmt)
        written = os.path.join(scratch, "run." + fmt)
        again = os.path.join(scratch, "again." + fmt)
        output = ["--output", written] if to_file else []
        self.run = case.run_check("--format", fmt, "--keep", keep, *output, *options, "--", *checker)
        self.saved = os.path.join(keep, "report.json")
        self.drawn = case.run_check("--from", self.saved, "--format", fmt, *(["--output", again] if to_file else []),
                                    *drawn_with)
        self.written = read(written) if to_file else self.run.out
        self.again = read(again) if to_file else self.drawn.out


def read(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


class FromSavedTest(Case):
    def assertDrawnAgain(self, fmt, options, checker, status, to_file=True, drawn_with=()):
        drawn = Drawn(self, fmt, options, checker, to_file, drawn_with)
        with self.subTest(format=fmt, options=options):
            self.assertStatus(drawn.run, status)
            # The run's gate status, whatever format it is drawn in.
            self.assertStatus(drawn.drawn, status)
            self.assertTrue(drawn.written.strip(), "the run wrote no {} report".format(fmt))
            self.assertEqual(drawn.again, drawn.written)
            if to_file:
                # Standard output gets the text table, drawn again alike.
                self.assertEqual(drawn.drawn.out, drawn.run.out)
            if fmt == "json":
                # The kept document is the JSON report.
                self.assertEqual(read(drawn.saved), drawn.written)
        return drawn

    def test_faults(self):
        expect = ["--expect", "leak,double-free"]
        for fmt in ("json", "junit", "html"):
            self.assertDrawnAgain(fmt, FAULTS + expect, LEAK_CATCHER, 1)
        drawn = self.assertDrawnAgain("text", FAULTS + expect, LEAK_CATCHER, 1, to_file=False)
        self.assertEqual(drawn.run.out.splitlines()[1].split()[:2], ["leak", "caught"])

    def test_stopped_before_the_faults(self):
        for fmt in ("json", "junit", "html"):
            drawn = self.assertDrawnAgain(fmt, FAULTS, CLEAN_REPORTER, 2)
        self.assertIn("a false positive", drawn.written)

    def test_baseline(self):
        # A report by a checker that caught nothing: the leak changed since,
        # compared as another setup.
        old = os.path.join(self.scratch.dir, "old.json")
        with open(old, "w") as file:
            file.write(self.run_check("--format", "json", *FAULTS, "--", "env").out)
        compared = ["--baseline", old, "--baseline-other-setup"]
        drawn = self.assertDrawnAgain("html", FAULTS + compared, LEAK_CATCHER, 0, drawn_with=compared)
        self.assertIn('id="baseline-warning"', drawn.written)
        self.assertIn('data-fault="leak" data-verdict="caught" data-not-caught="no" data-differs="yes"'
                      ' data-changed="yes"', drawn.written)

    def test_map(self):
        points = ["--map", "--points", "write end+0..end+2", "--points", "depth"]
        text = [self.assertDrawnAgain(fmt, points, END_CATCHER, 0, to_file=False) for fmt in ("text", "json", "svg")][0]
        drawn = self.assertDrawnAgain("html", points, END_CATCHER, 0)
        self.assertIn('data-place="end+0" data-verdict="caught"', drawn.written)
        self.assertIn('data-place="end+1" data-verdict="silent"', drawn.written)
        # The page's map in words is the text report's, the depth's sentence with it.
        words = re.search(r'<pre class="words">(.*?)</pre>', drawn.written, re.DOTALL)
        self.assertIsNotNone(words, "the page has no map in words")
        self.assertEqual(html.unescape(words.group(1)).splitlines(), text.written.splitlines()[:-1])
        self.assertIn("same-size releases", text.written)

    def test_map_by_size(self):
        points = ["--map", "--sizes", "13,24", "--points", "write end+0..end+1", "--points", "depth"]
        for fmt in ("text", "json"):
            self.assertDrawnAgain(fmt, points, END_CATCHER, 0, to_file=False)
        drawn = self.assertDrawnAgain("html", points, END_CATCHER, 0)
        self.assertIn('data-place="end+0@13" data-verdict="caught"', drawn.written)


class FromRefusedTest(Case):
    """What --from refuses, as a usage error that says why; and a report
    with no run runs nothing."""

    def saved(self, document, name="saved.json"):
        path = os.path.join(self.scratch.dir, name)
        with open(path, "w") as file:
            file.write(document if isinstance(document, str) else json.dumps(document))
        return path

    def test_refused(self):
        faults = self.run_check("--format", "json", "--only", "leak", "--", "env").out
        a_map = self.run_check("--map", "--points", "write end+0", "--format", "json", "--", "env").out
        old = dict(json.loads(faults))
        del old["kind"]
        missing = os.path.join(self.scratch.dir, "no-such.json")
        cases = [
            (faults, ["--", "env"], "runs nothing: no `--` and no checker with it"),
            (faults, ["--map"], "--map does not go with it"),
            (faults, ["--expect", "leak"], "--expect does not go with it"),
            (faults, ["--runs", "2"], "--runs does not go with it"),
            (faults, ["--format", "svg"], "--format svg draws the map: it goes with --map"),
            (a_map, ["--format", "junit"], "--map --format junit: the map is"),
            (a_map, ["--format", "html", "--baseline", None], "the report of a faults' run; this one is a --map run"),
            ("[1, 2]", [], "not a heapmark-check JSON report (--format json): no schema or checker"),
            ("{", [], "not JSON"),
            (json.dumps(old), [], "a report of an earlier heapmark-check"),
            (json.dumps(dict(json.loads(faults), schema=2)), [], "a report of schema 2"),
            (json.dumps(dict(json.loads(faults), faults=[1])), ["--format", "html"],
             "not a report heapmark-check can draw"),
        ]
        baseline = self.saved(faults, "baseline.json")
        for document, options, says in cases:
            with self.subTest(options=options, says=says):
                path = self.saved(document)
                options = [baseline if option is None else option for option in options]
                run = self.run_check("--from", path, *options)
                self.assertStatus(run, 64)
                self.assertIn(says, run.err)
        run = self.run_check("--from", missing)
        self.assertStatus(run, 64)
        self.assertIn("--from {}: No such file or directory".format(missing), run.err)

    def test_runs_nothing(self):
        # A checker that cannot be found: a run would exit 4; drawn again, the
        # saved report's status and nothing else.
        document = self.run_check("--format", "json", "--only", "leak", "--", "env").out
        drawn = self.run_check("--from", self.saved(document), env={"PATH": "/nonexistent"})
        self.assertStatus(drawn, 3)
        self.assertIn("the checker reacted to no fault", drawn.err)
        self.assertNothingLeft()


if __name__ == "__main__":
    unittest.main()
