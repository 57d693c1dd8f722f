#!/usr/bin/env python3
"""Runs a command the way a fault case needs it, and writes what it did to
one transcript for FileCheck, whatever its status:

  status: 0                    (or "status: signal SIGABRT", "status: timeout")
  stdout: 'begin app1begin app2'   (the bytes, as one Python literal)
  stderr:
  <standard error, line by line>

  record.py TRANSCRIPT COMMAND...

Exits 0 once the transcript is written: the status is the transcript's to
report, so that a case can declare a crash as well as a clean exit. Standard
input is /dev/null. A run that takes longer than 120 s is ended.
"""

import signal
import subprocess
import sys

TIMEOUT_SECONDS = 120


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    transcript, command = argv[1], argv[2:]
    try:
        run = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=TIMEOUT_SECONDS)
        if run.returncode < 0:
            status = "signal " + signal.Signals(-run.returncode).name
        else:
            status = str(run.returncode)
        out, err = run.stdout, run.stderr
    except subprocess.TimeoutExpired as expired:
        status = "timeout"
        out, err = expired.stdout or b"", expired.stderr or b""
    with open(transcript, "w", encoding="utf-8") as file:
        file.write("status: {}\n".format(status))
        file.write("stdout: {!r}\n".format(out.decode("utf-8", "backslashreplace")))
        file.write("stderr:\n")
        file.write(err.decode("utf-8", "backslashreplace"))
        if err and not err.endswith(b"\n"):
            file.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
