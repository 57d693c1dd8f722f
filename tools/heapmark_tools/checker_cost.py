#!/usr/bin/env python3
"""What each checker costs: every checker case's fault command, run by
heapmark-check (translated into its command line by tools/heapmark_tools/cases.py)
on the clean program and on the faults of one build, N times each; each
case's median per-run seconds set against those of the plain run (the case
`plain`: the program under `env`, no checker). A measurement, written to
docs/checkers.md between marker comments, dated and with the machine named;
CI does not measure again, it checks only that the table has a row for each
case with a fault command (a case that this build cannot run keeps a row
that says why).

  checker_cost.py measure [--build DIR] [--runs N] [-j N] [--case NAME,...]
                  [--write FILE]   measure, print the table, keep the raw
                                   figures in DIR/../bench/checker-cost.json,
                                   and with --write put the table in FILE
  checker_cost.py render JSON [--write FILE]
                                   the table again from those kept figures
  checker_cost.py --check FILE...  exit 1 where a FILE's table lacks a row for
                                   a case with a fault command, or has one for
                                   no such case

With --case, `plain` is measured too, as the cases' reference, and --write
merges the cases' rows into FILE's table: each replaces the case's row, or
goes in at its place in name order, marked as measured again, with a line
under the table that says when, where and against which plain figures; the
other rows stay as they are. `plain` itself, every row's reference, is
measured again only with all the cases.

The runs are heapmark-check's own: --runs N of each program, -j N at once
(default 2, so that runs side by side cost each other little), its per-run
seconds (wall time of the checker's whole run, start-up included).
"""

import argparse
import datetime
import json
import os
import pathlib
import platform
import re
import statistics
import subprocess
import sys

# The modules it imports stay in the source tree as they are: no bytecode
# written beside them.
from heapmark_tools import cases as checker_cases

ROOT = pathlib.Path(__file__).resolve().parents[2]

BEGIN = "<!-- checker cost: measured by tools/run checker_cost; tests/judges checks a row per case -->"
END = "<!-- end of checker cost -->"
LIT = "/usr/lib/llvm-14/build/utils/lit/lit.py"


# A row's case cell: the case's name, and in brackets whether it ran on
# heapmark-check's --build and whether it was measured again alone.
ROW = re.compile(r"^\| `([^`]+)`(?: \(([^)]*)\))? \|")
AGAIN = "measured again, below"
NOTE = re.compile(r"^- `([^`]+)` measured again ")


def table_rows(text):
    if BEGIN not in text:
        return None
    block = text.split(BEGIN, 1)[1].split(END, 1)[0]
    return [match.group(1) for match in map(ROW.match, block.splitlines()) if match]


def check(paths):
    status = 0
    wanted = checker_cases.cases_with_fault_command()
    for name in paths:
        rows = table_rows(pathlib.Path(name).read_text())
        if rows is None:
            print("{}: no checker cost table between marker comments".format(name))
            status = 1
            continue
        for case in wanted:
            if rows.count(case) != 1:
                print("{}: the cost table has {} rows for the case `{}`; it needs one: measure it with"
                      " tools/run checker_cost measure --case {} --write {}".format(
                          name, rows.count(case), case, case, name))
                status = 1
        for case in rows:
            if case not in wanted:
                print("{}: the cost table has a row for `{}`, which is not a case with a fault command".format(
                    name, case))
                status = 1
    return status


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as file:
        for line in file:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    debian = pathlib.Path("/etc/debian_version").read_text().strip() if os.path.exists("/etc/debian_version") else "?"
    return "{}, {} CPUs, Linux {}, Debian {}".format(model, os.cpu_count(), platform.release(), debian)


def installed(package):
    run = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    return run.stdout.decode().strip() or "not installed"


def load():
    with open("/proc/loadavg") as file:
        return float(file.read().split()[0])


# heapmark-check's statuses for a setup that did not run the clean program
# clean (it reported it, or broke it) and for one that could not run at all:
# no fault ran, and nothing is measured.
NOT_RUN_CLEAN = {2: "it cannot run the clean program clean", 4: "it cannot run"}


def figures(case, stdout, returncode, stderr):
    """A case's figures from heapmark-check's JSON document, or why there are none."""
    try:
        report = json.loads(stdout)
    except ValueError:
        return {"not_measured": "heapmark-check exited {}: {}".format(returncode, stderr.strip()[-200:])}
    if returncode in NOT_RUN_CLEAN:
        return {"not_measured": "{} (heapmark-check exited {}: {})".format(
            NOT_RUN_CLEAN[returncode], returncode, "; ".join(report.get("notes", [])))}
    clean = [r["seconds"] for r in report["control"]["runs"]]
    per_fault = {fault: statistics.median([r["seconds"] for r in value["runs"]])
                 for fault, value in report["faults"].items() if value.get("runs")}
    packages = re.findall(r"^# PACKAGE: (\S+)", case.text, re.MULTILINE)
    return {"command": case.command_line(), "built": bool(case.build_command), "clean_runs": clean,
            "clean_median": statistics.median(clean) if clean else None,
            "faults_median": statistics.median(per_fault.values()) if per_fault else None,
            "per_fault": per_fault, "exit": returncode,
            "packages": {package: installed(package) for package in packages}}


def measure(args):
    build = pathlib.Path(args.build).resolve()
    checker = build / "heapmark-check"
    runnable, skipped = checker_cases.runnable_cases(LIT, str(build / "tests" / "checkers"))
    wanted = [name for name in args.case.split(",") if name]
    results, loads = {}, []
    started = datetime.datetime.now(datetime.timezone.utc)
    for name in checker_cases.cases_with_fault_command():
        # plain is every row's reference, measured with any case.
        if wanted and name not in wanted and name != "plain":
            continue
        case = checker_cases.case_in_build(name, runnable)
        if case is None:
            results[name] = {"not_measured": "not run in this build: " + skipped.get(name, "?")}
            continue
        if case.untranslatable:
            results[name] = {"not_measured": "heapmark-check cannot run its fault command: " + case.untranslatable}
            continue
        # The faults the case declares a verdict on (not not-run): a fault it
        # has not judged yet can run for minutes under some checkers
        # (use-after-reuse under DUMA never gets its address back).
        compared, _ = case.compared_faults()
        command = case.command(str(checker), [
            "--format", "json", "--runs", str(args.runs), "-j", str(args.j), "--timeout", "120",
            "--only", ",".join(fault for fault, _ in compared)])
        loads.append(load())
        run = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=case.environment())
        loads.append(load())
        results[name] = figures(case, run.stdout, run.returncode, run.stderr.decode(errors="replace"))
        if "not_measured" not in results[name]:
            print("{}: clean {} s, faults {} s".format(name, results[name]["clean_median"],
                                                       results[name]["faults_median"]), file=sys.stderr, flush=True)
    finished = datetime.datetime.now(datetime.timezone.utc)
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL).stdout.decode().strip() or "unknown"
    data = {"commit": commit, "started": started.strftime("%Y-%m-%d %H:%M"), "finished": finished.strftime("%H:%M"),
            "machine": machine(), "runs": args.runs, "jobs": args.j,
            "load": [min(loads), max(loads)] if loads else None, "build": build.name, "cases": results,
            "only": wanted}
    out = build.parent / "bench"
    out.mkdir(parents=True, exist_ok=True)
    (out / "checker-cost.json").write_text(json.dumps(data, indent=1) + "\n")
    return data


def plain_figures(data):
    plain = data["cases"].get("plain", {})
    return plain.get("clean_median"), plain.get("faults_median")


def row(name, value, plain, again=False):
    """A case's line of the table; plain: the plain run's (clean, faults)
    medians its `x plain` columns are set against."""
    marks = [mark for mark, on in (("its own build", value.get("built")), (AGAIN, again)) if on]
    cell = "`{}`{}".format(name, " ({})".format("; ".join(marks)) if marks else "")
    if "not_measured" in value:
        return "| {} | not measured: {} | | | | | |".format(cell, value["not_measured"])
    plain_clean, plain_faults = plain
    slowest = max(value["per_fault"].items(), key=lambda item: item[1]) if value["per_fault"] else None
    return "| {} | {:.1f} | {} | {} | {} | {} | {} |".format(
        cell, value["clean_median"] * 1000,
        "{:.1f}".format(value["clean_median"] / plain_clean) if plain_clean else "-",
        "{:.1f}".format(value["faults_median"] * 1000) if value["faults_median"] else "-",
        "{:.1f}".format(value["faults_median"] / plain_faults) if value["faults_median"] and plain_faults else "-",
        "`{}` {:.1f}".format(slowest[0], slowest[1] * 1000) if slowest else "-",
        ", ".join("`{}` {}".format(p, v) for p, v in value["packages"].items()) or "-")


def render(data):
    lines = ["Measured {} to {} UTC on {} (shared with other builds: 1-minute load {:.1f}-{:.1f}), with"
             " heapmark-check from the `{}` build of commit {}: each case's fault command as"
             " tools/heapmark_tools/fault_command.py"
             " translates it for heapmark-check, `--runs {}`, `-j {}`. Seconds are the median of a program's runs,"
             " each the checker's whole run, start-up included; the faults' column is the median over the faults"
             " the case declares a verdict on of each fault's median. `x plain` sets them against the same figure"
             " for the program under `env` with no checker (the case `plain`); a case marked as its own build runs"
             " heapmark-check's `--build` of its"
             " GENERIC-BUILD line (a sanitizer's), so its figures are the instrumented program's and the checker's"
             " together. heapmark-check gives each run's seconds to the millisecond, and the"
             " plain run's few milliseconds are mostly the starting of a process: a checker that adds under about"
             " 2 ms is not told apart from none here.".format(
                 data["started"], data["finished"], data["machine"], data["load"][0], data["load"][1],
                 data["build"], data.get("commit", "unknown"), data["runs"], data["jobs"]),
             "",
             "| case | clean program (ms) | x plain | faults (ms) | x plain | slowest fault (ms)"
             " | packages (installed) |",
             "| --- | ---: | ---: | ---: | ---: | --- | --- |"]
    plain = plain_figures(data)
    for name in sorted(data["cases"], key=order):
        lines.append(row(name, data["cases"][name], plain))
    return "\n".join(lines) + "\n"


def order(name):
    """The table's order: plain, the reference, first; then by name."""
    return name != "plain", name


def note(name, data):
    """The line under the table that says when and how a case was measured
    again, alone."""
    clean, faults = plain_figures(data)
    load = "1-minute load {:.1f}-{:.1f}".format(*data["load"]) if data["load"] else "nothing ran"
    return ("- `{}` measured again {} to {} UTC on {} ({}), with heapmark-check from the `{}`"
            " build of commit {}, `--runs {}`, `-j {}`; its `x plain` against the plain run measured with it: {} ms"
            " clean, {} ms faults.".format(
                name, data["started"], data["finished"], data["machine"], load,
                data["build"], data.get("commit", "unknown"), data["runs"], data["jobs"],
                "{:.1f}".format(clean * 1000) if clean else "-", "{:.1f}".format(faults * 1000) if faults else "-"))


def merge(block, data):
    """The table (the text between the markers) with the rows of the cases
    of a measurement of some (data["only"]) put in: each replaces its case's
    row in place, or goes in before the first row that sorts after it; the
    other rows and the lines above the table stay. Each merged row is marked,
    and its case's line under the table, old or new, says when it was
    measured."""
    lines = block.rstrip("\n").split("\n")
    rows = [index for index, line in enumerate(lines) if ROW.match(line)]
    if not rows:
        raise SystemExit("the checker cost table has no rows to merge into: measure every case, without --case")
    table, notes = lines[:rows[-1] + 1], {}
    for line in lines[rows[-1] + 1:]:
        match = NOTE.match(line)
        if match:
            notes[match.group(1)] = line
        elif line.strip():
            raise SystemExit("the checker cost table has a line it does not know under it: " + line)
    plain = plain_figures(data)
    for name in data["only"]:
        if name == "plain":
            raise SystemExit("plain is every row's reference: measure every case again, without --case")
        new = row(name, data["cases"][name], plain, again=True)
        names = [(index, ROW.match(line).group(1)) for index, line in enumerate(table) if ROW.match(line)]
        at = [index for index, other in names if other == name]
        if at:
            table[at[0]] = new
        else:
            after = [index for index, other in names if order(other) > order(name)]
            table.insert(after[0] if after else names[-1][0] + 1, new)
        notes[name] = note(name, data)
    listed = [ROW.match(line).group(1) for line in table if ROW.match(line)]
    below = [notes[name] for name in listed if name in notes]
    return "\n".join(table + ([""] + below if below else [])) + "\n"


def updated(text, data):
    """A document's text with its table between the markers made from the
    measurement: all of it, or with --case the cases' rows merged in."""
    if BEGIN not in text or END not in text:
        raise SystemExit("no checker cost table between marker comments")
    head, rest = text.split(BEGIN + "\n", 1)
    block, tail = rest.split(END + "\n", 1)
    block = merge(block, data) if data.get("only") else render(data)
    return head + BEGIN + "\n" + block + END + "\n" + tail


def write(path, data):
    path = pathlib.Path(path)
    path.write_text(updated(path.read_text(), data))


def main(argv):
    if len(argv) > 2 and argv[1] == "--check":
        return check(argv[2:])
    if len(argv) in (3, 5) and argv[1] == "render" and argv[3:4] in ([], ["--write"]):
        # The table again from a measurement's kept figures, measuring nothing.
        data = json.loads(pathlib.Path(argv[2]).read_text())
        sys.stdout.write(render(data))
        if len(argv) == 5:
            write(argv[4], data)
        return 0
    if len(argv) > 1 and argv[1] == "measure":
        parser = argparse.ArgumentParser(prog="checker_cost.py measure")
        parser.add_argument("--build", default=str(ROOT / "build" / "release"))
        parser.add_argument("--runs", type=int, default=5)
        parser.add_argument("-j", type=int, default=2)
        parser.add_argument("--case", default="")
        parser.add_argument("--write")
        args = parser.parse_args(argv[2:])
        if args.runs < 5:
            parser.error("--runs: at least 5, for a median worth publishing")
        wanted = [name for name in args.case.split(",") if name]
        unknown = [name for name in wanted if name not in checker_cases.cases_with_fault_command()]
        if unknown:
            parser.error("--case: no case with a fault command: " + ", ".join(unknown))
        if args.write and "plain" in wanted:
            parser.error("--case plain --write: plain is every row's reference; measure every case again")
        data = measure(args)
        sys.stdout.write(render(data))
        if args.write:
            write(args.write, data)
        return 0
    sys.stderr.write(__doc__)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv))
