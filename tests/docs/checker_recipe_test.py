#!/usr/bin/env python3
"""What docs/testing.md's recipe for a new checker holds a case to, as a new
user meets it: a `RUN:` line may record its run (%{record}) and still be
shown as the command a user types; a case with a fault command has a
depth in docs/depths.json, or a row there saying why not, else the depth
table's check fails naming the command that measures it; a case whose
checker needs the programs built with a compiler option REQUIRES it, is
skipped where the build lacks it, with that reason, and the judges and the
bench run it on heapmark-check's --build of this build's compiler and
options with it added. On copies in a scratch directory, and on this
build's lit configuration (HEAPMARK_TEST_LIT, HEAPMARK_TEST_CHECKERS).

usage: checker_recipe_test.py
"""

import json
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

from heapmark_tools import cases, checker_table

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


class BuildOptionTest(unittest.TestCase):
    OPTION = "-fno-omit-frame-pointer"

    @classmethod
    def setUpClass(cls):
        runnable, _ = cases.runnable_cases(os.environ["HEAPMARK_TEST_LIT"], os.environ["HEAPMARK_TEST_CHECKERS"])
        if not runnable:
            raise unittest.SkipTest("no checker case runs in this build")
        cls.config = next(iter(runnable.values()))[1]

    def test_the_builds_options_are_features(self):
        # What a case REQUIRES is held against them: this build's, by lit.
        options = self.config.heapmark_compile_options.split()
        self.assertTrue(set(option for option in options if option.startswith("-")) <=
                        set(self.config.available_features), options)

    def test_the_judges_build_it_with_the_option(self):
        if self.OPTION in self.config.heapmark_compile_options.split():
            self.skipTest("this build's programs are compiled with {} already".format(self.OPTION))
        kind, command = cases.with_compile_options("# REQUIRES: {}\n".format(self.OPTION), self.config)
        self.assertEqual(kind, self.config.test_format.runtime_kind)
        words = shlex.split(command)
        self.assertIn(self.OPTION, words)
        # The command builds the program, and the program runs as it should.
        scratch = pathlib.Path(tempfile.mkdtemp(prefix="heapmark-recipe-"))
        self.addCleanup(shutil.rmtree, scratch)
        build = subprocess.run(words + [str(ROOT / "src" / "main.cpp"), "-o", str(scratch / "heapmark")],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        self.assertEqual(build.returncode, 0, build.stdout)
        run = subprocess.run([str(scratch / "heapmark")], stdout=subprocess.PIPE, universal_newlines=True)
        self.assertEqual((run.returncode, run.stdout), (0, "begin app1begin app2"))

    def test_only_where_the_option_is_all_it_lacks(self):
        for text in ("# REQUIRES: no-such-tool, {}\n", "# REQUIRES: {}\n# UNSUPPORTED: {}\n", "# REQUIRES: x\n"):
            with self.subTest(text=text):
                self.assertIsNone(cases.with_compile_options(text.format(self.OPTION, self.OPTION), self.config))

    def test_the_reason_names_the_option(self):
        class Test:
            def getMissingRequiredFeatures(self):
                return ["no-such-feature", BuildOptionTest.OPTION]

            def getUnsupportedFeatures(self):
                return []

        reasons = self.config.test_format.unsupported_reasons(Test())
        self.assertTrue(reasons[0].startswith(self.OPTION + ": the checker needs programs compiled with " +
                                              self.OPTION), reasons)


if __name__ == "__main__":
    unittest.main(verbosity=2)
