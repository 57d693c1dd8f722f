#!/usr/bin/env python3
"""Records the clean program and each fault run without any checker, once
per build, for the two-judges test: what the C library (or the system) does
about a fault alone, which heapmark-check's generic rule tells from what a
checker does about it. The transcripts are those of RECORD, the checker
cases' recorder (tests/checkers/record.cpp), DIR/NAME.all, NAME `clean` or
a fault's id (tools/heapmark_tools/recordings.py).

usage: plain_runs.py RECORD DIR NAME=PROGRAM...
"""

import os
import pathlib
import subprocess
import sys


def main(argv):
    if len(argv) < 4 or not all("=" in pair for pair in argv[3:]):
        sys.stderr.write(__doc__)
        return 2
    record, directory = argv[1], argv[2]
    os.makedirs(directory, exist_ok=True)
    for pair in argv[3:]:
        name, program = pair.split("=", 1)
        # The recorder exits 0 whatever the program did: the status is the
        # transcript's; any other status is its own failure.
        subprocess.run([record, os.path.join(directory, name + ".all"), program], check=True)
        print("{}: {}".format(name, pathlib.Path(directory, name + ".all").read_text().splitlines()[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
