"""What a command found, as one JSON document: the faults' run's or the
map's. Every format of the report is drawn from this document alone (the
views in report.py, html.py and picture.py), whether the command has just
run or the document was saved and is read back (--from), so that a page
drawn again from a saved report is the page the run drew.

The document holds what the views show and nothing of the run's live
objects: each run's status and seconds, what the checker said of each
fault, the lines in which a fault's run differs from its twin's, the output
a JUnit case carries, and where and when the command was made (`made`).
"""

import datetime
import json
import os
import re
import socket

from .statuses import Usage
from .verdicts import Outcome, named

# The document's layout; a change that breaks a reader raises it. A field
# added is no such change: a reader takes what it knows.
SCHEMA = 1
# The two kinds of document: `faults` holds the faults' verdicts, `map` the
# map's points.
FAULTS = "faults"
MAP = "map"
# How much of a run's output the document keeps for a JUnit case's system-out.
OUTPUT_BYTES = 65536


def json_status(status):
    return status if status is not None else "not started"


def run_entry(run):
    """A run as the document keeps it: its status and seconds, and why it
    could not start where it could not."""
    entry = {"status": json_status(run.job.status), "seconds": round(run.job.seconds, 3)}
    if run.job.error is not None:
        entry["error"] = run.job.error
    return entry


def outcome_entry(outcome, runs):
    entry = {"verdict": outcome.verdict.word, "says": outcome.says, "runs": runs}
    if outcome.counts:
        entry["counts"] = {verdict.word: count for verdict, count in outcome.counts.items()}
    return entry


def outcome_of(entry):
    """The Outcome an entry of the document holds."""
    counts = {named(word): count for word, count in (entry.get("counts") or {}).items()}
    return Outcome(named(entry["verdict"]), entry.get("says", ""), counts)


def output_of(runs):
    """What a JUnit case carries of a program's runs: the first that ended,
    its standard error, output and report, the last OUTPUT_BYTES of them."""
    ended = [run for run in runs if run.job.status is not None or run.job.error is not None]
    if not ended:
        return ""
    run = ended[0]
    text = run.job.output("err") + run.job.output("out") + run.report
    return text[-OUTPUT_BYTES:].decode("utf-8", "backslashreplace")


# The file in --keep's directory that holds the command's document.
KEPT = "report.json"


def made(argv, version):
    """Where and when a report was made: the command, the date, the machine
    and heapmark-check's version, which a page shows."""
    system = os.uname()
    return {"command": "heapmark-check " + " ".join(quoted(arg) for arg in argv),
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "machine": "{}, {} {}, {}".format(socket.gethostname(), system.sysname, system.release, system.machine),
            "version": version}


def quoted(arg):
    return arg if arg and re.match(r"^[\w@%+=:,./{}-]+$", arg) else "'" + arg.replace("'", "'\\''") + "'"


def header(kind, checker, status, made=None, seconds=0.0):
    """The fields every document has, first; `notes` goes last."""
    return {"schema": SCHEMA, "kind": kind, "checker": list(checker or []), "exit": status,
            "seconds": round(seconds, 3), "made": dict(made or {})}


def dumps(document):
    return json.dumps(document, indent=2) + "\n"


def load(path, option="--from"):
    """A saved document, checked as far as the views need it: a usage error
    that says why where it is not heapmark-check's JSON report."""
    try:
        with open(path, encoding="utf-8") as file:
            document = json.load(file)
    except OSError as error:
        raise Usage("{} {}: {}".format(option, path, error.strerror))
    except ValueError:
        raise Usage("{} {}: not JSON, so not a heapmark-check JSON report (--format json)".format(option, path))
    if not isinstance(document, dict) or "schema" not in document or "checker" not in document:
        raise Usage("{} {}: not a heapmark-check JSON report (--format json): no schema or checker".format(
            option, path))
    if not isinstance(document["schema"], int) or document["schema"] > SCHEMA:
        raise Usage("{} {}: a report of schema {!r}, and this heapmark-check reads schema {} and before".format(
            option, path, document["schema"], SCHEMA))
    return document


def kind_of(document):
    """FAULTS or MAP: what the document holds; None where it holds neither."""
    if document.get("kind") in (FAULTS, MAP):
        return document["kind"]
    if isinstance(document.get("map"), dict):
        return MAP
    if isinstance(document.get("faults"), dict):
        return FAULTS
    return None


def faults_document(checker, status, results=None, session=None, stop=None, seconds=0.0, notes=(), made=None,
                    expect=(), weaknesses=None):
    """The document of a faults' run: `results` (faults_run.Results) None where
    the command stopped before any verdict (the checker could not run; the
    clean program was reported), `stop` the Stop it ended with then; a
    usage error's has neither, only its notes. `weaknesses`: each fault's
    weakness class (a CWE id) by its id, which its entry gives as `cwe`."""
    notes = list(results.notes if results else notes)
    if stop is not None:
        notes.append(stop.message)

    def runs(name):
        # Where the command stopped early, the runs that ended.
        if session is None or name not in session.programs:
            return []
        every = session.programs[name].runs
        return every if stop is None else [run for run in every if run.job.status is not None]

    def entry(name, outcome):
        item = outcome_entry(outcome, [run_entry(run) for run in runs(name)])
        item["output"] = output_of(runs(name))
        return item

    document = header(FAULTS, checker, status, made, seconds)
    document["expect"] = list(expect)
    document["stopped"] = None if stop is None else {"message": stop.message, "detail": stop.detail}
    document["checked_runs"] = 0 if session is None else sum(
        len(program.runs) for program in session.programs.values() if program.checked)
    if results is not None:
        document["control"] = entry("control", results.control)
        document["faults"] = {}
        for name, outcome in results.faults.items():
            item = entry(name, outcome)
            if weaknesses and name in weaknesses:
                item["cwe"] = weaknesses[name]
            item["twin"] = {"runs": [run_entry(run) for run in runs(name + ".twin")]}
            plain = runs(name + ".plain")
            item["plain"] = run_entry(plain[0]) if plain else None
            new, missing = differences(session, name, results.baseline)
            item["differs"] = {"new": new, "missing": missing}
            document["faults"][name] = item
    else:
        document["control"] = entry("control", stop.outcome) if stop and stop.outcome else None
        document["faults"] = {}
    document["notes"] = notes
    return document


def differences(session, name, baseline):
    """The lines in which the fault's first run differs from its twin's (or
    the clean program's) through the clean runs' noise, as the judge saw
    them: (new, missing), each [[stream, raw line]]. `baseline`: the clean
    runs' that the judge learnt (Results.baseline)."""
    programs = session.programs
    runs = programs[name].runs
    if not runs or baseline is None:
        return [], []
    twin = programs.get(name + ".twin")
    if twin is not None and twin.runs:
        baseline = baseline.of_twin([run.recording() for run in twin.runs])
    new, missing = baseline.difference(runs[0].recording())
    return [[s, raw] for s, _, raw in new], [[s, raw] for s, _, raw in missing]


def map_document(checker, status, points=None, session=None, stop=None, seconds=0.0, notes=(), made=None):
    """The document of a --map run: `points` the map's run (map_run.Map),
    None where the command stopped before any point was judged, `stop` the
    Stop it ended with then."""
    notes = list(points.notes if points else notes)
    if stop is not None:
        notes.append(stop.message)
    document = header(MAP, checker, status, made, seconds)
    document["stopped"] = None if stop is None else {"message": stop.message, "detail": stop.detail}
    document["checked_runs"] = 0 if session is None else session.runs_under_checker()
    document["map"] = points.map_entries() if points is not None else {}
    document["notes"] = notes
    return document
