#!/usr/bin/env python3
"""heapmark-check's parallel runs against the same checker commands run one
after another in a shell loop, with memcheck as the checker:

  A  heapmark-check -- valgrind --leak-check=full --error-exitcode=1
     (its own defaults: one run per CPU at once)
  B  for p in CLEAN FAULT...; do valgrind --leak-check=full --error-exitcode=1 "$p" >/dev/null 2>&1; done

over the clean program and every fault of one build. A and B are measured
alternately (A, B, A, B, ...), so that the machine's drift falls on both
alike; the ratio is the median of the per-pair ratios A/B. The machine's load
(/proc/loadavg) is read before and after each pair, since it is shared.

  bench/check [BUILD_DIR]      default build/release (the `release` preset's
                               build, made first if it has no heapmark-check)

HEAPMARK_BENCH_PAIRS (default 7) sets the number of pairs. Prints a line
per pair and the summary, writes BUILD_DIR/../bench/check.csv (one row per
pair), and exits 1 if the median ratio is above 0.4, 2 if something it
needs is missing.
"""

import csv
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

import faults

ROOT = pathlib.Path(__file__).resolve().parents[2]

TARGET = 0.4
MEMCHECK = ["valgrind", "--leak-check=full", "--error-exitcode=1"]


def load():
    with open("/proc/loadavg") as file:
        return file.read().split()[0]


def timed(command, **kwargs):
    started = time.monotonic()
    run = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         **kwargs)
    return time.monotonic() - started, run.returncode


def main(argv):
    build = pathlib.Path(argv[1] if len(argv) > 1 else ROOT / "build" / "release").resolve()
    pairs = int(os.environ.get("HEAPMARK_BENCH_PAIRS", "7"))
    if not shutil.which("valgrind"):
        print("bench/check: valgrind is missing: install the Debian package valgrind")
        return 2
    checker = build / "heapmark-check"
    if not os.access(checker, os.X_OK):
        if build != (ROOT / "build" / "release").resolve():
            print("bench/check: no heapmark-check in {}".format(build))
            return 2
        subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    programs = [build / "heapmark"] + [build / "tests" / "faults" / fault / "heapmark" for fault in faults.IDS]
    missing = [str(program) for program in programs if not os.access(program, os.X_OK)]
    if missing:
        print("bench/check: not built: " + ", ".join(missing))
        return 2

    a = [str(checker), "--"] + MEMCHECK
    loop = "for p in {}; do {} \"$p\" >/dev/null 2>&1; done".format(
        " ".join("'{}'".format(program) for program in programs), " ".join(MEMCHECK))
    b = ["bash", "-c", loop]
    print("A: " + " ".join(a))
    print("B: a shell loop over the clean program and {} faults: {} PROGRAM".format(len(programs) - 1,
                                                                                    " ".join(MEMCHECK)))
    rows = []
    for pair in range(1, pairs + 1):
        before = load()
        a_seconds, a_status = timed(a)
        b_seconds, b_status = timed(b)
        after = load()
        ratio = a_seconds / b_seconds
        rows.append({"pair": pair, "load_before": before, "load_after": after, "a_seconds": round(a_seconds, 3),
                     "a_status": a_status, "b_seconds": round(b_seconds, 3), "ratio": round(ratio, 4)})
        print("pair {}: load {} -> {}; A {:.2f} s (exit {}), B {:.2f} s; A/B {:.3f}".format(
            pair, before, after, a_seconds, a_status, b_seconds, ratio), flush=True)

    # What A ran, from its own account (not timed): the clean program more
    # than once, to learn what changes between clean runs.
    report = json.loads(subprocess.run([str(checker), "--format", "json", "--"] + MEMCHECK, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout)
    a_runs = len(report["control"]["runs"]) + sum(len(f["runs"]) for f in report["faults"].values())
    print("A ran the checker {} times (the clean program {} times, each of {} faults once), besides each program"
          " once without it; B ran the checker {} times".format(a_runs, len(report["control"]["runs"]),
                                                                len(report["faults"]), len(programs)))
    out = build.parent / "bench"
    out.mkdir(parents=True, exist_ok=True)
    with open(out / "check.csv", "w", newline="") as file:
        writer = csv.DictWriter(file, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    ratios = [row["ratio"] for row in rows]
    median = statistics.median(ratios)
    print("median A/B over {} pairs: {:.3f} (lowest {:.3f}, highest {:.3f}); A median {:.2f} s, B median {:.2f} s;"
          " {} CPUs; target <= {}".format(len(rows), median, min(ratios), max(ratios),
                                          statistics.median(row["a_seconds"] for row in rows),
                                          statistics.median(row["b_seconds"] for row in rows), os.cpu_count(), TARGET))
    return 0 if median <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
