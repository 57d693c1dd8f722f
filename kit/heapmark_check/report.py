"""What heapmark-check tells: a report in each format, one class each, in
one registry (FORMATS) for the faults' run and the map's."""

import collections
import json
import os
import re
from xml.sax.saxutils import escape, quoteattr

from . import html, picture, map_points
from .statuses import EXIT_FALSE_POSITIVE, EXIT_NOT_LOOKING
from .verdicts import VERDICTS

# The JSON document's layout; a change that breaks a reader raises it.
SCHEMA = 1
# How much of a run's output goes into a JUnit test case's system-out.
SYSTEM_OUT_BYTES = 65536


# What a terminal or a CI log would act on rather than show: the C0 controls
# (ESC, which begins a sequence that moves the cursor, recolours or retitles
# the window; BEL; NUL; CR, which writes over the line), DEL, the C1 controls
# (CSI, 0x9b, begins the same sequences), and the marks that reorder the
# text after them. A checker's words are shown as they are but for these.
CONTROLS = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")


def printable(text):
    """Text for standard output or error: each control character but the
    newline as \\xNN (or \\uNNNN), so that it is read, not obeyed."""
    return CONTROLS.sub(lambda match: "\\x{:02x}".format(ord(match.group())) if ord(match.group()) < 0x100
                        else "\\u{:04x}".format(ord(match.group())), text)


def json_status(status):
    return status if status is not None else "not started"


class Report:
    """What one command found, for any format: `results` is None where the
    command stopped before any verdict (the checker could not run; the clean
    program was reported), `stop` the Stop it ended with then; `context`
    what a page says of where it was made (html.about)."""

    def __init__(self, checker, status, results=None, session=None, stop=None, seconds=0.0, notes=(), context=None):
        self.checker = checker
        self.context = context or {}
        self.status = status
        self.results = results
        self.session = session
        self.stop = stop
        self.seconds = seconds
        self.notes = list(results.notes if results else notes)
        if stop is not None:
            self.notes.append(stop.message)

    def runs(self, name):
        """The program's runs; where the command stopped early, those that ended."""
        if self.session is None or name not in self.session.programs:
            return []
        runs = self.session.programs[name].runs
        return runs if self.stop is None else [run for run in runs if run.job.status is not None]

    def output_of(self, name):
        runs = [run for run in self.runs(name) if run.job.status is not None or run.job.error is not None]
        if not runs:
            return ""
        run = runs[0]
        text = run.job.output("err") + run.job.output("out") + run.report
        return text[-SYSTEM_OUT_BYTES:].decode("utf-8", "backslashreplace")


def says(outcome):
    """What an outcome says, led by its runs' verdicts where they vary."""
    if outcome.counts:
        return outcome.counts_text() + (": " + outcome.says if outcome.says else "")
    return outcome.says


class TextReport:
    def render(self, report):
        results = report.results
        if results is None:
            return ""
        rows = [("control", results.control)] + list(results.faults.items())
        width = max(len(name) for name, _ in rows)
        lines = ["{:{}}  {:7}  {}".format(name, width, outcome.verdict.word, says(outcome)).rstrip()
                 for name, outcome in rows]
        counts = collections.Counter(outcome.verdict for outcome in results.faults.values())
        summary = ", ".join("{} {}".format(counts[v], v.word) for v in VERDICTS if counts[v])
        runs = sum(len(p.runs) for p in report.session.programs.values() if p.checked)
        faults = len(results.faults)
        lines.append("{} fault{}: {}; {} runs in {:.1f} s".format(
            faults, "" if faults == 1 else "s", summary, runs, report.seconds))
        return printable("\n".join(lines)) + "\n"


class JsonReport:
    def render(self, report):
        def entry(name, outcome):
            item = {"verdict": outcome.verdict.word, "says": outcome.says,
                    "runs": [{"status": json_status(run.job.status), "seconds": round(run.job.seconds, 3)}
                             for run in report.runs(name)]}
            if outcome.counts:
                item["counts"] = {verdict.word: count for verdict, count in outcome.counts.items()}
            return item

        document = {"schema": SCHEMA, "checker": report.checker, "exit": report.status}
        results = report.results
        if results is not None:
            document["control"] = entry("control", results.control)
            document["faults"] = {name: entry(name, outcome) for name, outcome in results.faults.items()}
        else:
            stopped = report.stop
            document["control"] = entry("control", stopped.outcome) if stopped and stopped.outcome else None
            document["faults"] = {}
        document["notes"] = report.notes
        return json.dumps(document, indent=2) + "\n"


class JUnitReport:
    """JUnit XML: a test case for the clean program and one for each fault.
    A failure for each expected fault not caught, for a reported clean
    program, and for a checker that did not look (on the clean program's
    case); an error where the checker could not run."""

    def render(self, report):
        results = report.results
        cases = []
        name = os.path.basename(report.checker[0]) if report.checker else "checker"
        classname = "heapmark-check." + name
        control_failure = None
        if report.status == EXIT_FALSE_POSITIVE and report.stop is not None:
            control_failure = ("failure", report.stop.message, report.stop.detail)
        elif report.status == EXIT_NOT_LOOKING:
            control_failure = ("failure", next((n for n in report.notes if "reacted to no fault" in n),
                                               "the checker reacted to no fault"), "")
        elif results is None and report.stop is not None:
            control_failure = ("error", report.stop.message, report.stop.detail)
        control_says = results.control.says if results else ""
        cases.append(("control", control_says, control_failure))
        if results is not None:
            expect = set(report.session.args.expect)
            for fault, outcome in results.faults.items():
                failure = None
                if fault in expect and not outcome.caught:
                    failure = ("failure", "expected caught, but {}: {}".format(outcome.verdict.word, outcome.says)
                               if outcome.says else "expected caught, but {}".format(outcome.verdict.word), "")
                cases.append((fault, "{}: {}".format(outcome.verdict.word, outcome.says).rstrip(": "), failure))
        failures = sum(1 for _, _, failure in cases if failure and failure[0] == "failure")
        errors = sum(1 for _, _, failure in cases if failure and failure[0] == "error")
        lines = ['<?xml version="1.0" encoding="UTF-8"?>',
                 '<testsuites name="heapmark-check" tests="{}" failures="{}" errors="{}" time="{:.3f}">'.format(
                     len(cases), failures, errors, report.seconds),
                 '  <testsuite name={} tests="{}" failures="{}" errors="{}" skipped="0" time="{:.3f}">'.format(
                     quoteattr(classname), len(cases), failures, errors, report.seconds)]
        for case, says, failure in cases:
            seconds = sum(run.job.seconds for run in report.runs(case))
            lines.append('    <testcase classname={} name={} time="{:.3f}">'.format(
                quoteattr(classname), quoteattr(case), seconds))
            if failure:
                kind, message, detail = failure
                lines.append('      <{} message={} type={}>{}</{}>'.format(
                    kind, quoteattr(xml_text(message)), quoteattr("heapmark-check"), escape(xml_text(detail)), kind))
            output = report.output_of(case)
            text = says + ("\n" if says and output else "") + output
            if text:
                lines.append("      <system-out>{}</system-out>".format(escape(xml_text(text))))
            lines.append("    </testcase>")
        lines += ["  </testsuite>", "</testsuites>"]
        return "\n".join(lines) + "\n"


def xml_text(text):
    """Text that XML 1.0 may hold: no control characters but tab and newlines."""
    return "".join(c if c in "\t\n\r" or ord(c) >= 32 and c not in "\ufffe\uffff" else "\\x{:02x}".format(ord(c))
                   for c in text)


class MapReport:
    """What one --map command found, for any format: `points` the map's run
    (map_run.Map), None where the command stopped before any point was
    judged, `stop` the Stop it ended with then."""

    def __init__(self, checker, status, points=None, session=None, stop=None, seconds=0.0, notes=(), context=None):
        self.checker = checker
        self.context = context or {}
        self.status = status
        self.points = points
        self.session = session
        self.stop = stop
        self.seconds = seconds
        self.notes = list(points.notes if points else notes)
        if stop is not None:
            self.notes.append(stop.message)

    def document(self):
        """The map's JSON document (map_points.document)."""
        if self.points is None:
            return {"checker": list(self.checker), "map": {}, "schema": map_points.SCHEMA, "exit": self.status,
                    "notes": self.notes}
        return self.points.document(self.status, self.notes)


class MapTextReport:
    def render(self, report):
        if report.points is None:
            return ""
        points = report.points
        counts = collections.Counter(point.outcome.verdict for point in points.points.values())
        return printable(points.text()) + \
            "{} points: {}; {} runs under the checker in {:.1f} s\n".format(
                len(points.points), ", ".join("{} {}".format(counts[v], v.word) for v in VERDICTS if counts[v]),
                report.session.runs_under_checker(), report.seconds)


class MapJsonReport:
    def render(self, report):
        return map_points.dumps(report.document())


class MapPictureReport:
    def render(self, report):
        return picture.svg(report.document()) if report.points is not None else ""


class MapHtmlReport:
    def render(self, report):
        return html.map_page(report.document(), report.context)


class Format(collections.namedtuple("Format", "help faults map")):
    """A format of the report: what --help says of it, and its class for the
    faults' run and for the map's (None where it has none)."""

    __slots__ = ()


# Every format of the report; the options, their --help, the manual page
# and docs/heapmark-check.md list these (a test holds them to it).
FORMATS = collections.OrderedDict((
    ("text", Format("the table", TextReport, MapTextReport)),
    ("json", Format("JSON", JsonReport, MapJsonReport)),
    ("junit", Format("JUnit XML", JUnitReport, None)),
    ("html", Format("one self-contained HTML page", html.HtmlReport, MapHtmlReport)),
    ("svg", Format("a picture", None, MapPictureReport)),
))
FAULT_FORMATS = tuple(name for name, format in FORMATS.items() if format.faults)
MAP_FORMATS = tuple(name for name, format in FORMATS.items() if format.map)


def renderer(name, of_map):
    """The class that writes the report in the format, for a map or the faults."""
    format = FORMATS[name]
    return format.map if of_map else format.faults
