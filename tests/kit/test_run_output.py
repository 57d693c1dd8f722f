"""A checker that writes far more than heapmark-check keeps of a run's
output (kit/heapmark_check/run_output.py): the command's memory does not grow
with it, and its verdicts hold; and the reader itself, on files."""

import os
import random
import subprocess
import sys
import tracemalloc
import types
import unittest

import support
from support import Case

from heapmark_check import judge, run_output

# A verbose checker (as memcheck with --trace-malloc=yes is): on every run,
# LINES lines of a trace whose numbers, and so whose lines' widths, differ
# from run to run, with one line of a mebibyte among them; on the leak, a
# report amid the trace, within the part read after the head, and exit 1.
FAKE_CHECKER = r'''
import os, random, subprocess, sys
lines = int(os.environ["FAKE_LINES"])
status = subprocess.run(sys.argv[1:]).returncode
leak = "/faults/leak/" in os.path.realpath(sys.argv[1])
trace = ["--{}-- malloc({}) = 0x{:X}\n".format(os.getpid(), random.randrange(10 ** random.randint(1, 7)),
                                                random.randrange(0x4000000, 0x7fffffff)) for _ in range(5000)]
out = sys.stderr
for number in range(lines):
    out.write(trace[number % len(trace)])
    if number == lines // 8:
        out.write("x" * (1 << 20) + "\n")
    if number == lines // 8 + 1000 and leak:
        out.write("fake-checker: 128 bytes in 1 blocks are definitely lost\n")
sys.exit(1 if leak else status)
'''


class LongOutputTest(Case):
    """heapmark-check as users run it, under a checker that writes tens of
    megabytes on every run."""

    def run_measured(self, lines, *args):
        """(exit status, stdout, stderr, maximum resident set in KiB) of
        heapmark-check and what it waited for (the kernel's account: the
        largest of them, which is heapmark-check here)."""
        checker = os.path.join(self.scratch.dir, "fake_checker.py")
        with open(checker, "w") as file:
            file.write(FAKE_CHECKER)
        out_path, err_path = (os.path.join(self.scratch.dir, name) for name in ("out", "err"))
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            child = subprocess.Popen([support.support_command()] + list(args) + ["--", sys.executable, checker],
                                     cwd=self.scratch.cwd, env=self.env({"FAKE_LINES": str(lines)}),
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            _, status, usage = os.wait4(child.pid, 0)
            child.returncode = os.waitstatus_to_exitcode(status)
        with open(out_path) as out, open(err_path) as err:
            return child.returncode, out.read(), err.read(), usage.ru_maxrss

    def test_memory_does_not_grow_with_the_output(self):
        only = ("--only", "leak,wrong-size")
        keep = os.path.join(self.scratch.dir, "kept")
        # A trace of about 1 MB a run, already more lines than are kept whole ...
        small = self.run_measured(30000, "--keep", keep, *only)
        # ... and of about 60 MB a run, 3.5 times what is read of it, on
        # each of the seven runs under the checker.
        big = self.run_measured(1800000, *only)
        for status, out, err, _ in (small, big):
            self.assertEqual(status, 0, out + err)
            table = self.verdicts(types.SimpleNamespace(out=out))
            self.assertEqual(table["leak"], ("caught", "fake-checker: 128 bytes in 1 blocks are definitely lost"))
            # Cut at the same lines as the clean runs, whatever the widths.
            self.assertEqual(table["wrong-size"][0], "silent", out)
            self.assertEqual(table["control"][0], "silent", out)
        grown = big[3] - small[3]
        self.assertLess(grown, 16 * 1024, "heapmark-check's memory grew by {} KiB with the output ({} KiB against {}"
                        " KiB)".format(grown, big[3], small[3]))
        # --keep keeps a run's output whole, as the checker wrote it.
        with open(os.path.join(keep, "leak.1.err"), "rb") as file:
            self.assertEqual(file.read().count(b"\n"), 30002)
        self.assertNothingLeft()


def trace_line(number, width=None):
    width = width or random.randint(1, 7)
    return b"--4242-- malloc(%d) = 0x%X\n" % (random.randrange(10 ** width), 0x4000000 + number * 16)


def new_kinds(count):
    """`count` lines of 16 random letters that are no hexadecimal digits: each of a kind of its own."""
    letters = bytes(b"ghijklmnopqrstuvwxyz"[byte % 20] for byte in range(256))
    data = random.randbytes(16 * count).translate(letters)
    return b"".join(data[at:at + 16] + b"\n" for at in range(0, len(data), 16))


class OutputReaderTest(unittest.TestCase):
    """run_output.read_files on files of a scratch directory."""

    def setUp(self):
        self.scratch = support.Scratch()
        random.seed(1)

    def tearDown(self):
        self.scratch.remove()

    def write(self, name, data):
        path = os.path.join(self.scratch.dir, name)
        with open(path, "wb") as file:
            file.write(data)
        return path

    def test_what_is_kept_whole(self):
        long_line = b"y" * (10 * run_output.LINE)
        cut = b"y" * run_output.LINE + run_output.LINE_CUT
        table = [
            # (what was written, what is kept)
            (b"", b""),
            (b"==1== Invalid read of size 1\n==1== at 0x4001: main\n", None),
            (b"no newline at the end", None),
            # Every line up to the number kept whole, at any width.
            (b"".join(trace_line(n) for n in range(run_output.HEAD_LINES + run_output.TAIL_LINES)), None),
            # A line longer than LINE is cut, with one marker whatever its length.
            (b"a\n" + long_line + b"\nb\n", b"a\n" + cut + b"\nb\n"),
            (long_line + b"y", cut),
        ]
        for data, expected in table:
            with self.subTest(data=data[:40]):
                kept = run_output.read_file(self.write("out", data))
                self.assertEqual(kept, data if expected is None else expected)
                self.assertEqual(kept.size, len(data))
                self.assertEqual(kept.markers, ())

    def test_a_long_trace(self):
        finding = b"==4242== Invalid write of size 1\n"
        beyond = b"==4242== Mismatched free() / delete / delete []\n"
        lines = [trace_line(n) for n in range(1200000)]
        lines[200000] += finding  # within the part read after the head
        lines[900000] += beyond  # past it: not read at all
        data = b"".join(lines)
        self.assertGreater(len(data), run_output.HEAD + run_output.SCAN + run_output.TAIL)
        kept = run_output.read_file(self.write("err", data))
        self.assertEqual(kept.size, len(data))
        self.assertLess(len(kept), run_output.HEAD + run_output.FOUND + run_output.TAIL + 1024)
        self.assertTrue(kept.startswith(b"".join(lines[:run_output.HEAD_LINES])))
        self.assertTrue(kept.endswith(b"".join(lines[-run_output.TAIL_LINES:])))
        self.assertTrue(finding in kept, "the report amid the trace is not kept")
        self.assertFalse(beyond in kept, "a line past the part read is kept")
        # The lines between of a kind the head has are left out: the finding alone is kept of them.
        before, after = kept.markers
        self.assertEqual(kept.split(before)[1].split(after)[0], finding)
        self.assertIn(b"[heapmark-check: the last %s bytes follow]\n" % "{:,}".format(
            len(b"".join(lines[-run_output.TAIL_LINES:]))).encode(), kept)
        # The judge reads the lines, not the markers.
        seen = [raw for _, _, raw in judge.Recording(0, stderr=kept).lines]
        self.assertEqual(len(seen), 1 + run_output.HEAD_LINES + 1 + run_output.TAIL_LINES)
        self.assertFalse([raw for raw in seen if "heapmark-check" in raw])

    def test_cut_at_the_same_lines(self):
        # Two runs of one trace, their numbers of other widths: the same
        # lines are kept of each, so that the judge compares like with like.
        count = 3 * (run_output.HEAD_LINES + run_output.TAIL_LINES)
        narrow = b"".join(trace_line(n, 1) for n in range(count))
        wide = b"".join(trace_line(n, 7) for n in range(count))
        kept = [run_output.judged(run_output.read_file(self.write(name, data)))
                for name, data in (("narrow", narrow), ("wide", wide))]
        self.assertEqual([text.count(b"\n") for text in kept], [run_output.HEAD_LINES + run_output.TAIL_LINES] * 2)
        self.assertEqual(*[text.translate(None, b"0123456789") for text in kept])

    def test_memory(self):
        # 64 MB read in a few mebibytes, whatever the file holds.
        for name, data in (("trace", b"".join(trace_line(n) for n in range(2000000))),
                           ("one line", b"z" * (64 << 20)),
                           ("all new", new_kinds(4000000))):
            with self.subTest(file=name):
                path = self.write("out", data)
                del data
                tracemalloc.start()
                try:
                    run_output.read_file(path)
                    peak = tracemalloc.get_traced_memory()[1]
                finally:
                    tracemalloc.stop()
                self.assertLess(peak, 8 << 20)

    def test_report_files(self):
        # A report of several files (a log per process) is one output, each
        # file ending with a newline; read past the bound, it is cut as one.
        first = self.write("report.1", b"==1== first\n")
        second = self.write("report.2", b"==2== second, no newline")
        self.assertEqual(run_output.read_files([first, second, first], newline=True),
                         b"==1== first\n==2== second, no newline\n==1== first\n")
        self.assertEqual(run_output.read_files([second, first]), b"==2== second, no newline==1== first\n")
        trace = [self.write("trace.{}".format(number), b"".join(trace_line(n) for n in range(3000)))
                 for number in range(4)]
        kept = run_output.read_files(trace + [first], newline=True)
        self.assertEqual(len(kept.markers), 2)
        self.assertTrue(kept.endswith(b"==1== first\n"))
        self.assertEqual(run_output.judged(kept).count(b"\n"), run_output.HEAD_LINES + run_output.TAIL_LINES)

    def test_the_reference_states_the_bound(self):
        # The reference and the manual page give the bound in figures: they
        # must be the reader's.
        root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
        figures = ["{:,} lines and {} KiB".format(run_output.HEAD_LINES + run_output.TAIL_LINES,
                                                  (run_output.HEAD + run_output.TAIL) // 1024),
                   "first {:,} lines".format(run_output.HEAD_LINES), "last {:,} lines".format(run_output.TAIL_LINES),
                   "pass {} KiB".format(run_output.HEAD // 1024), "pass {} KiB".format(run_output.TAIL // 1024),
                   "the {} MiB that follow".format(run_output.SCAN >> 20),
                   "up to {} KiB of them".format(run_output.FOUND // 1024),
                   "longer than {} KiB".format(run_output.LINE // 1024), run_output.LINE_CUT.decode().strip()]
        for name in ("docs/heapmark-check.md", "man/heapmark-check.1"):
            with open(os.path.join(root, name)) as file:
                text = " ".join(file.read().split())
            for figure in figures:
                with self.subTest(file=name, figure=figure):
                    self.assertIn(figure, text)
