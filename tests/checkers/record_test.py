#!/usr/bin/env python3
"""The checker cases' recorder (record.cpp) writes what a run did as the
judges read it back (recordings.py): the status, a signal by its name, and
standard output as the Python literal of the text that Python decodes from
it with backslashreplace, which is repr()'s own wherever the text is ASCII.

usage: record_test.py RECORD
"""

import ast
import pathlib
import subprocess
import sys
import tempfile
import unittest

from heapmark_tools import recordings

RECORD = None


def record(script):
    """The transcript of `sh -c SCRIPT` as the recorder writes it, and as the
    judges read it back."""
    with tempfile.TemporaryDirectory() as directory:
        transcript = pathlib.Path(directory, "run.all")
        run = subprocess.run([RECORD, str(transcript), "sh", "-c", script], stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=60)
        assert run.returncode == 0, run
        return transcript.read_text(encoding="utf-8"), recordings.read(transcript)


class RecordTest(unittest.TestCase):
    def test_standard_output_as_a_python_literal(self):
        # What printf writes (octal escapes), and the literal repr() gives
        # the text decoded from it.
        table = (
            ("the markers", r"begin app1begin app2"),
            ("nothing", r""),
            ("a byte of the buffer changed", r"\001egin app1"),
            ("a single quote", r"it'\''s"),
            ("both quotes", r"it'\''s \"q\""),
            ("escapes", r"a\\b\tc\nd\re\177f"),
            ("bytes of no valid sequence", r"\377\376 \342\202A \355\240\200 \300\257 \364\220\200\200"),
        )
        for name, printf in table:
            with self.subTest(name):
                shown = subprocess.run(["sh", "-c", "printf '{}'".format(printf)], capture_output=True).stdout
                text, _ = record("printf '{}'".format(printf))
                line = text.splitlines()[1]
                self.assertEqual(line, "stdout: " + repr(shown.decode("utf-8", "backslashreplace")))

    def test_text_past_ascii_reads_back_as_the_same_text(self):
        printf = r"\303\251t\303\251 \342\202\254 \360\237\230\200 \302\240"
        shown = subprocess.run(["sh", "-c", "printf '{}'".format(printf)], capture_output=True).stdout
        text, _ = record("printf '{}'".format(printf))
        literal = text.splitlines()[1][len("stdout: "):]
        self.assertEqual(ast.literal_eval(literal), shown.decode("utf-8"))

    def test_status_and_standard_error(self):
        table = (
            ("exit 0", "exit 0", "status: 0\nstdout: ''\nstderr:\n"),
            ("a status", "printf x; printf 'line1\\nline2' >&2; exit 3",
             "status: 3\nstdout: 'x'\nstderr:\nline1\nline2\n"),
            # A status of 128 + N is not a death by signal N.
            ("exit 139", "exit 139", "status: 139\nstdout: ''\nstderr:\n"),
            ("SIGABRT", "kill -ABRT $$", "status: signal SIGABRT\nstdout: ''\nstderr:\n"),
            ("SIGSEGV after output", "printf a; kill -SEGV $$", "status: signal SIGSEGV\nstdout: 'a'\nstderr:\n"),
            ("standard error undecodable", "printf 'bad \\377 \\303\\251' >&2",
             "status: 0\nstdout: ''\nstderr:\nbad \\xff \u00e9\n"),
            ("standard input is empty", "cat", "status: 0\nstdout: ''\nstderr:\n"),
        )
        for name, script, expected in table:
            with self.subTest(name):
                text, _ = record(script)
                self.assertEqual(text, expected)

    def test_large_outputs_whole(self):
        both = "head -c 200000 /dev/zero | tr '\\0' z; head -c 100000 /dev/zero | tr '\\0' y >&2"
        text, (status, stdout, _) = record(both)
        self.assertEqual((status, stdout), (0, b"z" * 200000))
        self.assertTrue(text.endswith("\n" + "y" * 100000 + "\n"))

    def test_a_command_that_cannot_start_fails_the_step(self):
        with tempfile.TemporaryDirectory() as directory:
            transcript = pathlib.Path(directory, "run.all")
            run = subprocess.run([RECORD, str(transcript), "heapmark-no-such-command"], capture_output=True)
            self.assertEqual(run.returncode, 127)
            self.assertIn(b"cannot run heapmark-no-such-command", run.stderr)
            self.assertFalse(transcript.exists())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    RECORD = sys.argv.pop(1)
    unittest.main(verbosity=2)
