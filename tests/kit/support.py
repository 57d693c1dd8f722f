"""What heapmark-check's tests share: the command under test (the build
tree's, set by run.py), its package for the tests that import its modules,
and a scratch directory for each command run."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

# The command users run; run.py sets it.
COMMAND = None
MEMCHECK = ["valgrind", "--leak-check=full", "--error-exitcode=1"]


def support_command():
    return COMMAND


def layout():
    """The layout of the command under test: where its builds are."""
    from heapmark_check import programs
    directory = os.path.dirname(os.path.realpath(COMMAND))
    return programs.Layout.load(os.path.join(directory, programs.LAYOUT_FILE))


def needs(*tools):
    missing = [tool for tool in tools if not shutil.which(tool)]
    return unittest.skipIf(missing, "missing tool: {} (Debian package {})".format(
        ", ".join(missing), {"valgrind": "valgrind", "clang++": "clang", "g++": "g++", "ms_print": "valgrind"}.get(
            missing[0], missing[0])) if missing else "")


class Scratch:
    """A temporary directory for one command: its TMPDIR and working
    directory, so that what it leaves behind shows."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="heapmark-check-test.")
        self.tmp = os.path.join(self.dir, "tmp")
        self.cwd = os.path.join(self.dir, "cwd")
        os.makedirs(self.tmp)
        os.makedirs(self.cwd)

    def left(self):
        return sorted(os.listdir(self.tmp)) + sorted(os.listdir(self.cwd))

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def processes_with(marker):
    """Pids of live processes whose command line holds the marker."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/{}/cmdline".format(entry), "rb") as file:
                cmdline = file.read().replace(b"\0", b" ")
            with open("/proc/{}/stat".format(entry), "rb") as file:
                state = file.read().rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        if marker.encode() in cmdline and state != b"Z":
            found.append(int(entry))
    return found


class Case(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch()

    def tearDown(self):
        self.scratch.remove()

    def env(self, extra=None):
        env = dict(os.environ, TMPDIR=self.scratch.tmp)
        env.update(extra or {})
        return env

    def run_check(self, *args, timeout=600, env=None):
        started = time.monotonic()
        run = subprocess.run([support_command()] + list(args), cwd=self.scratch.cwd, env=self.env(env),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        run.seconds = time.monotonic() - started
        run.out = run.stdout.decode()
        run.err = run.stderr.decode()
        return run

    def verdicts(self, run):
        """{program: (verdict, says)} from the text output."""
        table = {}
        for line in run.out.splitlines()[:-1]:
            parts = line.split(None, 2)
            table[parts[0]] = (parts[1], parts[2] if len(parts) > 2 else "")
        return table

    def assertNothingLeft(self):
        self.assertEqual(self.scratch.left(), [], "the command left files in its TMPDIR or working directory")

    def assertStatus(self, run, status):
        self.assertEqual(run.returncode, status, "stdout:\n{}\nstderr:\n{}".format(run.out, run.err))
