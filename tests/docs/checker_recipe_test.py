#!/usr/bin/env python3
"""What docs/testing.md's recipe for a new checker holds a case to, as a new
user meets it: a `RUN:` line may record its run (%{record}) and still be
shown as the command a user types; a case with a fault command has a
depth in docs/depths.json, or a row there saying why not, else the depth
table's check fails naming the command that measures it. On copies in a
scratch directory."""

import json
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

from heapmark_tools import checker_table

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOLS = ROOT / "tools" / "run"


def tools(*arguments):
    run = subprocess.run([sys.executable, str(TOOLS)] + [str(word) for word in arguments], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, universal_newlines=True)
    return run.returncode, run.stdout


class RecordedRunTest(unittest.TestCase):
    def test_the_recorder_is_left_out_of_the_users_command(self):
        for line, wanted in (
                ("%{record} %t.all valgrind --leak-check=full %heapmark", "valgrind --leak-check=full {}"),
                ("%{record} %t.all env LD_PRELOAD=libleaktracer.so %run %heapmark > %t.out",
                 "env LD_PRELOAD=libleaktracer.so {}")):
            with self.subTest(line=line):
                self.assertEqual(checker_table.user_command(line, "case", "program", "./build/program/heapmark"),
                                 wanted.format("./build/program/heapmark"))


class EveryCaseHasADepthTest(unittest.TestCase):
    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="heapmark-recipe-"))
        self.addCleanup(shutil.rmtree, self.scratch)
        self.readme = self.scratch / "README.md"
        shutil.copyfile(ROOT / "README.md", self.readme)
        self.data = json.loads((ROOT / "docs" / "depths.json").read_text())

    def check(self, data):
        path = self.scratch / "depths.json"
        path.write_text(json.dumps(data))
        return tools("depth_table", "--check", self.readme, "--data", path, "--every-case")

    def test_a_case_without_a_row_fails_naming_the_command(self):
        del self.data["rows"]["memcheck"]
        status, said = self.check(self.data)
        self.assertEqual(status, 1, said)
        self.assertIn("no depth for the checker case memcheck", said)
        self.assertIn("tools/run checker_maps --depths --case memcheck --write docs/depths.json", said)

    def test_a_row_saying_why_there_is_none_will_do(self):
        self.data["rows"]["memcheck"] = {"not_measured": "a reason", "provenance": self.data["rows"]["memcheck"][
            "provenance"]}
        status, said = self.check(self.data)
        # The README's copy of the table then differs (its row says why),
        # which is a difference, not a case without a depth.
        self.assertNotIn("no depth for", said)
        self.assertIn("the table of checker depths differs", said)
        self.assertEqual(status, 1)

    def test_the_committed_table_passes(self):
        self.assertEqual(self.check(self.data), (0, ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
