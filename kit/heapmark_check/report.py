"""What heapmark-check tells: a report in each format, drawn from the
command's JSON document (document.py) alone, one class each, in one
registry (FORMATS) for the faults' run and the map's. A view is given the
document and the options of its drawing (`options`: the baseline a page
compares with, the faults' definitions), never the session that ran."""

import collections
from xml.sax.saxutils import escape, quoteattr

from . import document as documents, html, map_json, picture
from .controls import printable
from .statuses import EXIT_FALSE_POSITIVE, EXIT_NOT_LOOKING
from .verdicts import VERDICTS


def says(outcome):
    """What an outcome says, led by its runs' verdicts where they vary."""
    if outcome.counts:
        return outcome.counts_text() + (": " + outcome.says if outcome.says else "")
    return outcome.says


def judged(document):
    """Whether the faults' document holds verdicts: the command neither
    stopped early nor was misused."""
    return document.get("stopped") is None and document.get("control") is not None


class TextReport:
    def render(self, document, options=None):
        if not judged(document):
            return ""
        faults = document["faults"]
        rows = [("control", document["control"])] + list(faults.items())
        outcomes = [(name, documents.outcome_of(entry)) for name, entry in rows]
        width = max(len(name) for name, _ in outcomes)
        lines = ["{:{}}  {:7}  {}".format(name, width, outcome.verdict.word, says(outcome)).rstrip()
                 for name, outcome in outcomes]
        counts = collections.Counter(outcome.verdict for _, outcome in outcomes[1:])
        summary = ", ".join("{} {}".format(counts[v], v.word) for v in VERDICTS if counts[v])
        lines.append("{} fault{}: {}; {} runs in {:.1f} s".format(
            len(faults), "" if len(faults) == 1 else "s", summary, document["checked_runs"], document["seconds"]))
        return printable("\n".join(lines)) + "\n"


class JsonReport:
    def render(self, document, options=None):
        return documents.dumps(document)


class JUnitReport:
    """JUnit XML: a test case for the clean program and one for each fault.
    A failure for each expected fault not caught, for a reported clean
    program, and for a checker that did not look (on the clean program's
    case); an error where the checker could not run."""

    def render(self, document, options=None):
        cases = []
        checker = document["checker"]
        name = checker[0].rsplit("/", 1)[-1] if checker else "checker"
        classname = "heapmark-check." + name
        status = document["exit"]
        stopped = document.get("stopped")
        notes = document.get("notes", [])
        control_failure = None
        if status == EXIT_FALSE_POSITIVE and stopped is not None:
            control_failure = ("failure", stopped["message"], stopped["detail"])
        elif status == EXIT_NOT_LOOKING:
            control_failure = ("failure", next((n for n in notes if "reacted to no fault" in n),
                                               "the checker reacted to no fault"), "")
        elif not judged(document) and stopped is not None:
            control_failure = ("error", stopped["message"], stopped["detail"])
        control = document.get("control")
        entries = {"control": control}
        cases.append(("control", control["says"] if judged(document) else "", control_failure))
        if judged(document):
            expect = set(document.get("expect", []))
            for fault, entry in document["faults"].items():
                outcome = documents.outcome_of(entry)
                entries[fault] = entry
                failure = None
                if fault in expect and not outcome.caught:
                    failure = ("failure", "expected caught, but {}: {}".format(outcome.verdict.word, outcome.says)
                               if outcome.says else "expected caught, but {}".format(outcome.verdict.word), "")
                cases.append((fault, "{}: {}".format(outcome.verdict.word, outcome.says).rstrip(": "), failure))
        failures = sum(1 for _, _, failure in cases if failure and failure[0] == "failure")
        errors = sum(1 for _, _, failure in cases if failure and failure[0] == "error")
        seconds = document["seconds"]
        lines = ['<?xml version="1.0" encoding="UTF-8"?>',
                 '<testsuites name="heapmark-check" tests="{}" failures="{}" errors="{}" time="{:.3f}">'.format(
                     len(cases), failures, errors, seconds),
                 '  <testsuite name={} tests="{}" failures="{}" errors="{}" skipped="0" time="{:.3f}">'.format(
                     quoteattr(classname), len(cases), failures, errors, seconds)]
        for case, case_says, failure in cases:
            entry = entries.get(case) or {}
            lines.append('    <testcase classname={} name={} time="{:.3f}">'.format(
                quoteattr(classname), quoteattr(case), sum(run["seconds"] for run in entry.get("runs", []))))
            if failure:
                kind, message, detail = failure
                lines.append('      <{} message={} type={}>{}</{}>'.format(
                    kind, quoteattr(xml_text(message)), quoteattr("heapmark-check"), escape(xml_text(detail)), kind))
            output = entry.get("output", "")
            text = case_says + ("\n" if case_says and output else "") + output
            if text:
                lines.append("      <system-out>{}</system-out>".format(escape(xml_text(text))))
            lines.append("    </testcase>")
        lines += ["  </testsuite>", "</testsuites>"]
        return "\n".join(lines) + "\n"


def xml_text(text):
    """Text that XML 1.0 may hold, and that a terminal the report is printed
    on shows as it is: no control characters but tab and newlines (the C1
    controls, which XML allows, drive a terminal as ESC does)."""
    return "".join(c if c not in "\ufffe\uffff" else "\\x{:02x}".format(ord(c))
                   for c in printable(text, keep="\t\n\r"))


class MapTextReport:
    def render(self, document, options=None):
        if not document.get("map"):
            return ""
        points = map_json.map_entries(document)
        counts = collections.Counter(entry["verdict"] for _, _, entry in points)
        return printable(map_json.document_text(document)) + \
            "{} points: {}; {} runs under the checker in {:.1f} s\n".format(
                len(points), ", ".join("{} {}".format(counts[v.word], v.word) for v in VERDICTS if counts[v.word]),
                document["checked_runs"], document["seconds"])


class MapPictureReport:
    def render(self, document, options=None):
        return picture.svg(document) if document.get("map") else ""


class MapHtmlReport:
    def render(self, document, options=None):
        return html.map_page(document, options or {})


class Format(collections.namedtuple("Format", "help faults map")):
    """A format of the report: what --help says of it, and its class for the
    faults' run and for the map's (None where it has none)."""

    __slots__ = ()


# Every format of the report; the options, their --help, the manual page
# and docs/heapmark-check.md list these (a test holds them to it).
FORMATS = collections.OrderedDict((
    ("text", Format("the table", TextReport, MapTextReport)),
    ("json", Format("JSON", JsonReport, JsonReport)),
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
