#!/usr/bin/env python3
"""Checks tests/windows/wine_run with a stand-in for wine: a script that,
the first N times it is run, prints what wine prints when it fails to start
and exits, and after that does what the case's program does.

  wine_run_test.py PYTHON WINE_RUN
"""

import ctypes
import os
import pty
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PYTHON, WINE_RUN = shutil.which(sys.argv[1]), os.path.abspath(sys.argv[2])
START_FAILURE = "failed to map the shared user data: c0000018"

# Arguments: FAILS MESSAGE STATUS PROGRAM. Counts its runs in "attempts"
# beside itself; while the count is at most FAILS it prints MESSAGE (if any)
# to standard error and exits STATUS, then it runs PROGRAM as bash code.
FAKE_WINE = r"""#!/bin/bash
attempts=${0%/*}/attempts
n=0
[[ ! -f $attempts ]] || n=$(<"$attempts")
n=$((n + 1))
echo "$n" >"$attempts"
if ((n <= $1)); then
    [[ -z $2 ]] || printf '%s\n' "$2" >&2
    exit "$3"
fi
eval "$4"
"""


class WineRun(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.wine = os.path.join(self.dir.name, "wine")
        with open(self.wine, "w", encoding="utf-8") as script:
            script.write(FAKE_WINE)
        os.chmod(self.wine, 0o755)
        self.retries_log = os.path.join(self.dir.name, "retries.log")

    def reset(self):
        for name in ("attempts", "retries.log"):
            if os.path.exists(os.path.join(self.dir.name, name)):
                os.unlink(os.path.join(self.dir.name, name))

    def attempts(self):
        with open(os.path.join(self.dir.name, "attempts"), encoding="utf-8") as count:
            return int(count.read())

    def retries(self):
        if not os.path.exists(self.retries_log):
            return []
        with open(self.retries_log, "rb") as log:
            return log.read().splitlines()

    def run_wine(self, fake_args, wrapped=True, **options):
        command = [self.wine] + fake_args
        if wrapped:
            command = [PYTHON, WINE_RUN, self.retries_log] + command
        options.setdefault("stdin", subprocess.DEVNULL)
        options.setdefault("stdout", subprocess.PIPE)
        return subprocess.run(command, stderr=subprocess.PIPE, timeout=60, check=False, **options)

    # wine's start failure is retried at most twice, every retry is logged,
    # and the output the caller gets is the last attempt's alone.
    def test_start_failure_retried_at_most_twice(self):
        program = "printf 'begin app1begin app2'; echo 'a line of its own' >&2; exit 0"
        cases = [
            # (name, failed starts, message, its status, attempts, retries,
            #  status, stdout, stderr)
            ("one failed start", 1, START_FAILURE, 1, 2, 1, 0, b"begin app1begin app2", b"a line of its own\n"),
            ("with wine's prefix", 1, "wine: " + START_FAILURE, 1, 2, 1, 0, b"begin app1begin app2",
             b"a line of its own\n"),
            ("two failed starts", 2, START_FAILURE, 1, 3, 2, 0, b"begin app1begin app2", b"a line of its own\n"),
            ("three: the third is passed on", 3, START_FAILURE, 1, 3, 2, 1, b"", (START_FAILURE + "\n").encode()),
            ("another failure of exit 1", 1, "wine: could not load kernel32.dll, status c0000135", 1, 1, 0, 1,
             b"", b"wine: could not load kernel32.dll, status c0000135\n"),
            ("the words with another status", 1, START_FAILURE, 2, 1, 0, 2, b"", (START_FAILURE + "\n").encode()),
            ("exit 1 saying nothing", 1, "", 1, 1, 0, 1, b"", b""),
        ]
        for name, fails, message, fail_status, attempts, retries, status, out, err in cases:
            with self.subTest(name):
                self.reset()
                run = self.run_wine([str(fails), message, str(fail_status), program, b"caf\xe9 \xff"])
                self.assertEqual((run.returncode, run.stdout, run.stderr), (status, out, err))
                self.assertEqual(self.attempts(), attempts)
                logged = self.retries()
                self.assertEqual(len(logged), retries, logged)
                for line in logged:
                    self.assertIn(START_FAILURE.encode(), line)
                    self.assertIn(b"caf\xe9 \xff", line)

    # What the program sees and what it leaves are the same with the wrapper
    # as without: its output, exit status or signal, standard input,
    # environment, open descriptors, and a terminal as standard output.
    def test_program_untouched(self):
        cases = [
            ("output and status", "printf 'out\\0no newline'; printf 'err\\n' >&2; exit 42", {}),
            ("killed by a signal", "printf 'before'; kill -USR1 $$", {}),
            ("killed outright", "printf 'before'; kill -KILL $$", {}),
            ("ignored signals",
             "while read -r key value; do [[ $key != SigIgn: ]] || echo $value; done </proc/$$/status", {}),
            ("standard input", "cat; echo; wc -c", {"input": b"some input\n" * 1000, "stdin": None}),
            ("no standard input", "cat 2>&1 || echo closed", {"stdin": None}),
            ("a descriptor left open", "{ echo to fd 3 >&3; } 2>/dev/null && echo open || echo closed",
             {"pass_fds": (3,)}),
            ("standard error interleaved", "for i in 1 2 3; do echo out $i; echo err $i >&2; done", {}),
        ]
        for name, program, options in cases:
            with self.subTest(name):
                self.reset()
                if options.get("pass_fds"):
                    # A descriptor 3 that the program may write to.
                    null = os.open(os.devnull, os.O_WRONLY)
                    if null != 3:
                        os.dup2(null, 3)
                        os.close(null)
                if name == "no standard input":
                    options = dict(options, stdin=None)
                    saved = os.dup(0)
                    os.close(0)
                try:
                    direct = self.run_wine(["0", "", "0", program], wrapped=False, **options)
                    wrapped = self.run_wine(["0", "", "0", program], **options)
                finally:
                    if name == "no standard input":
                        os.dup2(saved, 0)
                        os.close(saved)
                    if options.get("pass_fds"):
                        os.close(3)
                self.assertEqual((wrapped.returncode, wrapped.stdout, wrapped.stderr),
                                 (direct.returncode, direct.stdout, direct.stderr))
                self.assertEqual(self.retries(), [])

    # The environment as the kernel hands it over, entries a C library keeps
    # but Python and the shells refuse among them, goes to wine as it is.
    def test_environment_untouched(self):
        program = "while IFS= read -r -d '' entry; do printf '%s\\n' \"$entry\"; done </proc/$$/environ"
        cases = [
            ("empty", []),
            ("wine's own", ["WINEDEBUG=+heap", "WINEPREFIX=/nowhere"]),
            ("C locale", ["LC_CTYPE=C", "LANG=C"]),
            ("unusual", ["LC_ALL=tr_TR.UTF-8", "LANG=xx_YY.bogus", "NO_EQUALS_SIGN", "=", "PATH=", "FORMAT=%n%s%s"]),
        ]
        for name, environment in cases:
            with self.subTest(name):
                self.reset()
                direct = self.run_raw([self.wine, "0", "", "0", program], environment)
                wrapped = self.run_raw([PYTHON, WINE_RUN, self.retries_log, self.wine, "0", "", "0", program],
                                       environment)
                self.assertEqual(direct[:2], (0, "".join(entry + "\n" for entry in environment)))
                self.assertEqual(wrapped, direct)

    # Runs argv with exactly the environment entries given, which Python's
    # own process functions cannot: through the C library's execve.
    def run_raw(self, argv, environment):
        libc = ctypes.CDLL(None, use_errno=True)

        def strings(words):
            return (ctypes.c_char_p * (len(words) + 1))(*[w.encode() for w in words], None)

        argv_c, env_c = strings(argv), strings(environment)
        out_path = os.path.join(self.dir.name, "raw.out")
        err_path = os.path.join(self.dir.name, "raw.err")
        pid = os.fork()
        if pid == 0:
            try:
                os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
                os.dup2(os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 1)
                os.dup2(os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 2)
                libc.execve(argv[0].encode(), argv_c, env_c)
            finally:
                os._exit(127)
        _, status = os.waitpid(pid, 0)
        with open(out_path, encoding="utf-8") as out, open(err_path, encoding="utf-8") as err:
            return os.waitstatus_to_exitcode(status), out.read(), err.read()

    def test_terminal_stays_a_terminal(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        try:
            run = self.run_wine(["0", "", "0", "[[ -t 1 ]] && echo terminal || echo not a terminal"], stdout=slave)
        finally:
            os.close(slave)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(os.read(master, 100), b"terminal\r\n")

    # A request to stop reaches wine, and the wrapper ends as wine did,
    # without starting it again.
    def test_stop_signal_passed_on(self):
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            # As a process the wrapper is started from, not one that
            # ignores them (a background job ignores SIGINT).
            if signal.getsignal(number) == signal.SIG_IGN:
                signal.signal(number, signal.SIG_DFL)
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal.Signals(number).name):
                self.reset()
                wrapper = subprocess.Popen([PYTHON, WINE_RUN, self.retries_log, self.wine, "0", "", "0",
                                            "echo $$; exec sleep 30"],
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
                pid = int(wrapper.stdout.readline())
                wrapper.send_signal(number)
                self.assertEqual(wrapper.wait(timeout=10), -number)
                wrapper.stdout.close()
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline:
                    try:
                        os.kill(pid, 0)
                    except ProcessLookupError:
                        break
                    time.sleep(0.05)
                else:
                    self.fail("the program outlived the wrapper")
                self.assertEqual(self.attempts(), 1)
                self.assertEqual(self.retries(), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
