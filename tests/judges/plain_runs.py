#!/usr/bin/env python3
"""Records the clean program and each fault run without any checker, once
per build, for the two-judges test: what the C library (or the system) does
about a fault alone, which heapmark-check's generic rule tells from what a
checker does about it. The transcripts are record.py's, DIR/NAME.all, NAME
`clean` or a fault's id (tests/checkers/recordings.py).

usage: plain_runs.py DIR NAME=PROGRAM...
"""

import os
import pathlib
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "checkers"))
import record  # noqa: E402 (needs sys.path and dont_write_bytecode set above)


def main(argv):
    if len(argv) < 3 or not all("=" in pair for pair in argv[2:]):
        sys.stderr.write(__doc__)
        return 2
    directory = argv[1]
    os.makedirs(directory, exist_ok=True)
    for pair in argv[2:]:
        name, program = pair.split("=", 1)
        # record.py exits 0 whatever the program did: the status is the transcript's.
        record.main(["record.py", os.path.join(directory, name + ".all"), program])
        print("{}: {}".format(name, pathlib.Path(directory, name + ".all").read_text().splitlines()[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
