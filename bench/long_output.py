#!/usr/bin/env python3
"""What a run that writes hundreds of megabytes costs heapmark-check, which
keeps a bounded part of each run's output (docs/heapmark-check.md, "How
'differs' is decided"). Three commands, in turn, ROUNDS times:

  A  heapmark-check --only leak -- python3 WRITER
     WRITER runs the program and, on the leak's run alone, writes SIZE bytes
     of a trace to standard error, then a report line, and exits 1 there;
     --writer blocks (the default): a 1 MiB block of lines, made once,
     again and again, the cheapest there is to write; --writer lines: a
     line made and written at a time, as a tracer does;
  B  python3 WRITER LEAK >/dev/null 2>&1: the same writer on the leak's
     build, its output thrown away: what writing it costs;
  C  A with SIZE 0: heapmark-check's own cost on the same runs;
  D  B with the output written to a file, as a run's is (heapmark-check
     reads it from there): what writing it costs the checker there.

Each command is timed as a whole process: wall time, user and system CPU
time of it and what it waited for, and the kernel's maximum resident set
of the largest of them (ru_maxrss of wait4; heapmark-check is the largest:
B gives the writer's own). The cost of the output is A - C, set against B;
of it, A - C - D is heapmark-check's reading and judging.

  long_output.py [--heapmark-check build/release/heapmark-check] [--size BYTES] [--rounds N]
                 [--writer blocks|lines]

Exits 1 where A's maximum resident set passes 300 MB or the median A - C
passes twice the median B; 2 where the build is missing.
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

WRITER = r'''
import os, subprocess, sys
size = int(os.environ["WRITER_BYTES"])
status = subprocess.run(sys.argv[1:]).returncode
if "/faults/leak/" in os.path.realpath(sys.argv[1]) and size:
    out = sys.stderr.buffer
    pid = os.getpid()
    if os.environ["WRITER_MODE"] == "blocks":
        lines = b"".join(b"--%d-- malloc(%d) = 0x%X\n" % (pid, n % 4096, 0x4A5B040 + 16 * n) for n in range(30000))
        block = (lines * (1 + (1 << 20) // len(lines)))[:1 << 20]
        block = block[:block.rfind(b"\n") + 1]
        for _ in range(size // len(block)):
            out.write(block)
        out.write(block[:size % len(block)])
    else:
        written = n = 0
        while written < size:
            n += 1
            written += out.write(b"--%d-- malloc(%d) = 0x%X\n" % (pid, n % 4096, 0x4A5B040 + 16 * n))
    out.write(b"\n==%d== 128 bytes in 1 blocks are definitely lost\n" % pid)
    out.flush()
    status = 1
sys.exit(status)
'''


def timed(argv, env, errors=os.devnull):
    """(wall seconds, user + system seconds, max RSS in KiB, exit status)."""
    started = time.monotonic()
    with open(errors, "wb") as stderr:
        child = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
        _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - started
    if errors != os.devnull:
        os.remove(errors)
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, os.waitstatus_to_exitcode(status)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--heapmark-check", default="build/release/heapmark-check")
    parser.add_argument("--size", type=int, default=500 * 1000 * 1000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--writer", choices=("blocks", "lines"), default="blocks",
                        help="blocks: 1 MiB writes of a block of lines made once, the cheapest to write; lines: a"
                             " line made and written at a time, as a tracer does")
    args = parser.parse_args()
    command = os.path.abspath(args.heapmark_check)
    layout = os.path.join(os.path.dirname(command), "heapmark_check_layout.json")
    if not os.path.isfile(command) or not os.path.isfile(layout):
        sys.stderr.write("long_output.py: no heapmark-check build at {}\n".format(command))
        return 2
    with open(layout) as file:
        leak = json.load(file)["fault"].format(id="leak")
    with tempfile.TemporaryDirectory(prefix="heapmark-long-output.") as scratch:
        writer = os.path.join(scratch, "writer.py")
        with open(writer, "w") as file:
            file.write(WRITER)
        env = dict(os.environ, TMPDIR=scratch)
        commands = {
            "A": ([command, "--only", "leak", "--", sys.executable, writer], args.size),
            "B": ([sys.executable, writer, leak], args.size),
            "C": ([command, "--only", "leak", "--", sys.executable, writer], 0),
            "D": ([sys.executable, writer, leak], args.size),
        }
        rows = {name: [] for name in commands}
        print("{}, {} CPUs; Python {}; writer {}, {:,} bytes; load {}".format(
            platform.machine(), os.cpu_count(), platform.python_version(), args.writer, args.size,
            " ".join("{:.1f}".format(x) for x in os.getloadavg())))
        for round_number in range(args.rounds):
            for name, (argv, size) in commands.items():
                errors = os.path.join(scratch, "written") if name == "D" else os.devnull
                rows[name].append(timed(argv, dict(env, WRITER_BYTES=str(size), WRITER_MODE=args.writer), errors))
                wall, cpu, rss, status = rows[name][-1]
                print("round {} {}: {:.2f} s wall, {:.2f} s CPU, max RSS {:.1f} MB, exit {}".format(
                    round_number + 1, name, wall, cpu, rss * 1024 / 1e6, status))
        print("load after: " + " ".join("{:.1f}".format(x) for x in os.getloadavg()))
    costs = {}
    for column, what in ((0, "wall"), (1, "CPU")):
        median = {name: statistics.median(row[column] for row in rows[name]) for name in rows}
        cost = statistics.median(a[column] - c[column] for a, c in zip(rows["A"], rows["C"]))
        own = statistics.median(a[column] - c[column] - d[column]
                                for a, c, d in zip(rows["A"], rows["C"], rows["D"]))
        costs[what] = cost / median["B"]
        print("median {}: A {:.2f} s, B {:.2f} s, C {:.2f} s, D {:.2f} s; A - C {:.2f} s = {:.2f} x B, of which"
              " A - C - D {:.2f} s (medians of the rounds' differences)".format(
                  what, median["A"], median["B"], median["C"], median["D"], cost, costs[what], own))
    rss = max(row[2] for row in rows["A"])
    print("A's max RSS {:.1f} MB".format(rss * 1024 / 1e6))
    return 1 if rss * 1024 > 300e6 or costs["wall"] > 2 else 0


if __name__ == "__main__":
    sys.exit(main())
