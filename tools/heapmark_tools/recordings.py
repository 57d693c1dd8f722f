"""Where a checker case's fault runs leave their transcripts, and how one is
read back: the lit tests of a case's faults (checker_case.py) write them,
and the two-judges test (tests/judges/judges.py) judges them again by
heapmark-check's generic rule, without running anything itself.

A case's faults run in a lit tree of their own (checker_tests.py): under
EXEC_ROOT_BASE/CASE-faults, lit's temporary files of the test named NAME
start with .../checkers/CASE.test/Output/NAME. Each test writes, by the
case's fault command, NAME.tmp.all (NAME padded to one length with `_`):

  FAULT                  the fault under the checker (FileCheck reads it)
  FAULT.twin             the fault's own clean twin under the checker
                         (kit/faults.py TWIN_IDS), which it is judged against
  control.N              the clean program under the checker, N = 1..3: what
                         varies between them is noise to the judge
  neutral.N              the neutral control under the checker, N = 1..2:
                         what differs between it and the clean program
                         tracks the whole program, and is noise too

The runs without any checker do not depend on the case: they are recorded
once per build (tests/judges/plain_runs.py), as PLAIN_DIR/NAME.all with NAME
`clean` or a fault's id.

A transcript is the recorder's (record.cpp): status, standard output as one Python literal,
then standard error, and after it what the fault command's later steps
appended (a report file, a report command's output).
"""

import ast
import os

CONTROL = "control"
CONTROL_RUNS = 3
NEUTRAL = "neutral"
NEUTRAL_RUNS = 2
CLEAN = "clean"


def faults_exec_root(exec_root_base, case):
    """lit's exec root for the faults of a case."""
    return os.path.join(exec_root_base, case + "-faults")


# Every run's %t is as long as any other's, as heapmark-check gives each of
# its runs a directory of one length: a checker that counts instructions
# counts those the C library spends on the environment and the arguments,
# where %t may be (a report directory named in the environment), and a
# fault's count must differ from its twin's by the fault alone.
BASE_LENGTH = 32


def padded(name):
    """The base name of the run of lit's test NAME: NAME, padded with `_`."""
    if len(name) > BASE_LENGTH:
        raise ValueError("a run's name longer than {} characters: {}".format(BASE_LENGTH, name))
    return name.ljust(BASE_LENGTH, "_")


def output_base(exec_root_base, case, name):
    """The temporary base of the case's test NAME: in lit's Output directory
    (getTempPaths), named padded(NAME)."""
    return os.path.join(faults_exec_root(exec_root_base, case), "checkers", case + ".test", "Output", padded(name))


def twin_name(fault):
    """The name of the lit test that records a fault's twin."""
    return fault + ".twin"


def control_name(number):
    """The name of the lit test that records the clean program's run NUMBER."""
    return "{}.{}".format(CONTROL, number)


def neutral_name(number):
    """The name of the lit test that records the neutral control's run NUMBER."""
    return "{}.{}".format(NEUTRAL, number)


def transcript(base):
    """The transcript of a run whose %t is BASE.tmp."""
    return base + ".tmp.all"


def run_path(base):
    """The run's %t, which its transcript may name (a report file's path)."""
    return base + ".tmp"


class Unreadable(Exception):
    pass


def read(path):
    """(status, stdout, stderr) of a transcript: status an int, "signal
    NAME" or "timeout"; the outputs as bytes, stderr with what later steps
    appended. Unreadable where it is missing or not the recorder's."""
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError as error:
        raise Unreadable("{}: {}".format(path, error.strerror))
    head = data.split(b"\n", 3)
    if len(head) < 3 or not head[0].startswith(b"status: ") or not head[1].startswith(b"stdout: ") \
            or head[2] != b"stderr:":
        raise Unreadable("{}: not a transcript of the recorder's".format(path))
    status = head[0][len(b"status: "):].decode()
    if status.lstrip("-").isdigit():
        status = int(status)
    try:
        stdout = ast.literal_eval(head[1][len(b"stdout: "):].decode("utf-8"))
    except (ValueError, SyntaxError):
        raise Unreadable("{}: its stdout line is not a Python literal".format(path))
    return status, stdout.encode("utf-8"), head[3] if len(head) > 3 else b""
