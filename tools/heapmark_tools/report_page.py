#!/usr/bin/env python3
"""Writes the project's page of every checker, docs/report.html, from what
CI holds the checkers to and what was measured: the checker cases'
declared verdicts and their GENERIC reasons (tests/checkers/*.test, read
by fault_matrix.py), their header fields (checker_table.py's reader), the
measured maps (docs/maps.json, drawn as map_sheets.py draws the docs'
sheets) and the cost table (docs/checkers.md, written by
tools/heapmark_tools/checker_cost.py). One self-contained HTML file, as heapmark-check's
own page (kit/heapmark_check/html.py, whose palette, swatches and styles it
shares): nothing fetched, every colour with its letter, filters by checker
and by fault that leave everything shown without script.

  report_page.py --write   write docs/report.html
  report_page.py --check   exit 1 (naming the command that fixes it) where
                           docs/report.html differs from what the sources
                           make now
  report_page.py --print   print it

The output is the same bytes for the same sources: no date but the
measurements' own.
"""

import json
import pathlib
import re
import sys
from html import escape

import faults
from heapmark_check import html, map_json, verdicts
from heapmark_tools import checker_cost, checker_table, fault_matrix, generated_blocks, map_sheets

ROOT = pathlib.Path(__file__).resolve().parents[2]

PAGE = ROOT / "docs" / "report.html"
MAPS = ROOT / "docs" / "maps.json"
DEPTHS = ROOT / "docs" / "depths.json"
CHECKERS_DOC = ROOT / "docs" / "checkers.md"
COMMAND = "tools/run report_page --write"
KIND_NAMES = {"all": "every build", "shared": "shared C++ runtime", "static": "static C++ runtime",
              "libc++-shared": "libc++, shared", "libc++-static": "libc++, static"}

STYLE = """
table.matrix { border-collapse: collapse; font-size: 0.85rem; }
table.matrix th, table.matrix td { border: 1px solid #ccc; padding: 0.1rem 0.2rem; text-align: center;
                                   white-space: nowrap; }
table.matrix th.fault-head { writing-mode: vertical-rl; transform: rotate(180deg); white-space: nowrap;
                              font-weight: normal; }
table.matrix th.case { text-align: left; white-space: nowrap; }
table.matrix .swatch { min-width: 1.3em; margin: 0; }
.kinds .swatch { font-size: 0.75em; }
.generic { font-weight: bold; }
table.words { border-collapse: collapse; margin: 0.3rem 0 0.8rem; }
table.words td, table.words th { border: 1px solid #ccc; padding: 0.1rem 0.4rem; text-align: left;
                                 vertical-align: top; }
table.cost { border-collapse: collapse; font-size: 0.9rem; }
table.cost td, table.cost th { border: 1px solid #ccc; padding: 0.1rem 0.4rem; }
.filters label { margin-right: 1.5rem; }
section.case { border-top: 1px solid #ddd; }
.picture { overflow-x: auto; }
.scroll { overflow-x: auto; max-width: 100%; }
table.matrix th.case, table.summary th.case { position: sticky; left: 0; background: #fff; z-index: 1; }
table.summary { border-collapse: collapse; font-size: 0.9rem; }
table.summary th, table.summary td { border: 1px solid #ccc; padding: 0.1rem 0.4rem; text-align: left;
                                     vertical-align: top; }
table.summary td.n { text-align: right; }
td.setting { min-width: 14rem; max-width: 30rem; }
p.setting { margin: 0.2rem 0 0.6rem; }
.setting code { overflow-wrap: break-word; }
section.case pre { overflow-x: auto; }
section.case h3 { overflow-wrap: break-word; }
table.words td:first-child { position: sticky; left: 0; background: #fff; }
"""

SCRIPT = """
(function () {
  var box = document.getElementById('filters');
  box.hidden = false;
  var checker = document.getElementById('pick-checker');
  var fault = document.getElementById('pick-fault');
  var apply = function () {
    var c = checker.value, f = fault.value;
    document.querySelectorAll('[data-case]').forEach(function (e) {
      e.hidden = c !== '' && e.getAttribute('data-case') !== c;
    });
    document.querySelectorAll('[data-fault]').forEach(function (e) {
      e.hidden = f !== '' && e.getAttribute('data-fault') !== f;
    });
  };
  checker.addEventListener('change', apply);
  fault.addEventListener('change', apply);
  apply();
})();
"""


def verdict_of(value):
    return verdicts.named(value["verdict"])


def matrix_cell(name, fault, cell):
    swatches = []
    for kind, value in cell.items():
        mark = fault_matrix.GENERIC_MARK if "generic" in value else ""
        label = "" if kind == "all" else KIND_NAMES[kind] + ": "
        swatches.append('<span title="{}">{}{}</span>'.format(
            escape("{} on {}: {}{}{}".format(name, fault, label, value["verdict"], " (heapmark-check: {})".format(
                value["generic"]["verdict"]) if "generic" in value else "")), html.swatch(verdict_of(value)),
            '<span class="generic">{}</span>'.format(mark) if mark else ""))
    return '<td data-fault="{}"{}>{}</td>'.format(fault, ' class="kinds"' if len(cell) > 1 else "",
                                                  "".join(swatches))


def matrix_table(matrix, names):
    head = "".join('<th class="fault-head" data-fault="{0}" scope="col">{1}. {0} <span class="cwe">{2}</span></th>'
                   .format(fault, number, faults.BY_ID[fault].cwe) for number, fault in enumerate(faults.IDS, 1))
    rows = []
    for name in names:
        rows.append('<tr data-case="{0}"><th class="case" scope="row"><a href="#case-{0}">{0}</a></th>{1}</tr>'.format(
            name, "".join(matrix_cell(name, fault, matrix[name][fault]) for fault in faults.IDS)))
    return ('<div class="scroll"><table class="matrix"><tr><th scope="col" class="case">case</th>{}</tr>{}</table>'
            '</div>').format(head, "".join(rows))


def words_table(name, row):
    lines = []
    for fault in faults.IDS:
        for kind, value in row[fault].items():
            generic = value.get("generic")
            lines.append('<tr data-fault="{}"><td>{}</td><td>{}</td><td>{}{}</td><td>{}</td><td>{}</td></tr>'.format(
                fault, escape(fault), escape(KIND_NAMES[kind]), html.swatch(verdict_of(value)),
                escape(value["verdict"] + (" (" + ", ".join("{} {}".format(r, o) for o, r in value["outcomes"].items())
                                           + ")" if value.get("outcomes") else "")),
                escape(value.get("says", "")),
                escape("{}: {}".format(generic["verdict"], generic["why"])) if generic else ""))
    return ('<div class="scroll"><table class="words"><tr><th>fault</th><th>builds</th><th>verdict</th>'
            '<th>the checker\'s words (declared)</th><th>where heapmark-check\'s generic judge differs, and why</th>'
            '</tr>{}</table></div>').format(
                "".join(lines))


def fault_command(name, text):
    """The command a case runs each fault with, as a user types it: its
    recorded step's, without the recording and the case's own files."""
    steps = re.findall(r"^# FAULT-STEP: (.*)$", text, re.MULTILINE)
    recorded = [step for step in steps if "%{record}" in step] or [step for step in steps if "%heapmark" in step]
    if not recorded:
        return ""
    step = re.sub(r"^(?:cd \S+ && )?%\{record\} \S+ ", "", recorded[0])
    fields = checker_table.metadata(text)
    build = fields.get("BUILD", ["program"])[0]
    return checker_table.user_command(step, name, build, fields.get("PROGRAM", ["%heapmark"])[0])


def settings(command):
    """The options and variables of a fault command that choose what the
    checker looks for: what a reader needs beside a verdict to read it."""
    words = re.sub(r"\$\([^)]*\)", "", command).split(" ")
    chosen = [word for word in words[1:] if re.match(r"^(--?[a-z]|[A-Z][A-Z0-9_]*=)", word)
              and not word.startswith(("LD_PRELOAD=", "HEAP_CHECK_DUMP_DIRECTORY=", "HEAPMARK_PROBE_LOG=",
                                       "MALLOC_TRACE=", "HEAPPROFILE="))
              and "build/" not in word.split("=", 1)[-1][:6]]
    return " ".join(chosen)


def setting_words(name, text, command):
    """What the case's row says shapes its verdicts: its options, and its
    `# SETTING:` lines where they need words."""
    note = " ".join(checker_table.metadata(text).get("SETTING", []))
    chosen = settings(command)
    parts = []
    if chosen:
        parts.append("<code>{}</code>".format(escape(chosen)))
    elif command:
        parts.append("the checker's defaults")
    if note:
        parts.append(code_spans(note))
    return ": ".join(parts) if len(parts) > 1 and not chosen else "; ".join(parts)


def depth_cell(row):
    """(sort value, words) of a case's reuse depth in docs/depths.json."""
    if row is None:
        return None, "not measured"
    if "not_measured" in row:
        return None, "not measured: " + row["not_measured"].split(":", 1)[0]
    told = [value for depth in row["rounds"] for value in depth.get("each", []) if isinstance(value, int)]
    if not told:
        return None, "no count told"
    least, most = min(told), max(told)
    return least, "{:,}".format(least) if least == most else "{:,} to {:,}".format(least, most)


def summary_table(cases, matrix, depths):
    """A row a case: what its shared build's verdicts come to, its reuse
    depth and the setting that shapes them, linked to its words below."""
    counted = ["caught", "shown", "silent"] + [v.word for v in verdicts.VERDICTS
                                               if v.word not in ("caught", "shown", "silent")]
    rows = []
    for name, checker, text in cases:
        counts = {}
        for fault in faults.IDS:
            cell = matrix[name][fault]
            word = (cell.get("all") or cell["shared"])["verdict"]
            counts[word] = counts.get(word, 0) + 1
        others = ", ".join("{} {}".format(counts[w], w) for w in counted[3:] if counts.get(w))
        depth, depth_words = depth_cell((depths or {}).get(name))
        command = fault_command(name, text)
        rows.append(
            '<tr data-case="{0}"><th class="case" scope="row"><a href="#case-{0}">{0}</a></th>{1}'
            '<td data-value="{2}">{3}</td><td class="n" data-value="{4}">{5}</td>'
            '<td class="setting">{6}</td></tr>'.format(
                escape(name), "".join('<td class="n" data-value="{0}">{0}</td>'.format(counts.get(w, 0))
                                      for w in counted[:3]),
                escape(others), escape(others or "\u2014"), -1 if depth is None else depth, escape(depth_words),
                setting_words(name, text, command)))
    head = "".join('<th scope="col" data-sort="number">{}</th>'.format(w) for w in counted[:3])
    return ('<div class="scroll"><table class="summary sortable" id="summary"><thead><tr>'
            '<th scope="col" class="case" data-sort="text">case</th>{}<th scope="col" data-sort="text">other</th>'
            '<th scope="col" data-sort="number">reuse depth (same-size releases)</th>'
            '<th scope="col">the setting that shapes its verdicts</th></tr></thead><tbody>{}</tbody></table>'
            '</div>').format(head, "".join(rows))


def case_section(name, checker, text, row, generic_none, measured):
    fields = checker_table.metadata(text)
    packages = ", ".join(fields.get("PACKAGE", []))
    maps = [line for line in re.findall(r"^# MAP: (.*)$", text, re.MULTILINE)]
    parts = ['<section class="case" id="case-{0}" data-case="{0}"><h3>{0}: {1}</h3>'.format(
        escape(name), escape(checker))]
    command = fault_command(name, text)
    if command:
        parts.append('<p class="setting"><b>Runs each fault as</b> <code>{}</code>. <b>The setting that shapes its'
                     ' verdicts:</b> {}</p>'.format(escape(command), setting_words(name, text, command)))
    parts.append("<p><b>Tested with:</b> {}. <b>It shows:</b> {}</p>".format(
        escape(packages), escape(" ".join(fields.get("SHOWS", [])))))
    if name in generic_none:
        parts.append("<p><b>heapmark-check cannot run its fault command:</b> {}</p>".format(escape(generic_none[name])))
    parts.append(words_table(name, row))
    if maps:
        parts.append("<p><b>Points of its map the case vouches for</b> (tests/judges/maps.py measures them):</p>"
                     "<pre>{}</pre>".format(escape("\n".join(maps))))
    if name in measured:
        parts.append("<p><b>Its measured map:</b></p><pre>{}</pre>".format(escape(measured[name])))
    parts.append("</section>")
    return "\n".join(parts)


def cost_table(text):
    """The cost table of docs/checkers.md, its measurement line and rows."""
    if checker_cost.BEGIN not in text:
        return "<p>No cost measured yet.</p>"
    block = text.split(checker_cost.BEGIN, 1)[1].split(checker_cost.END, 1)[0].strip().splitlines()
    said = [line for line in block if line and not line.startswith("|")]
    rows = [line for line in block if line.startswith("|") and not re.match(r"^\|[ :-]+\|", line)]
    table = []
    for number, line in enumerate(rows):
        cells = [cell.strip().replace("\\|", "|") for cell in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
        tag = "th" if number == 0 else "td"
        case = re.match(r"`([^`]+)`", cells[0]) if number else None
        table.append('<tr{}>{}</tr>'.format(' data-case="{}"'.format(case.group(1)) if case else "", "".join(
            "<{0}>{1}</{0}>".format(tag, code_spans(cell)) for cell in cells)))
    return "{}<div class=\"scroll\"><table class=\"cost\">{}</table></div>".format(
        "".join("<p>{}</p>".format(code_spans(line)) for line in said), "".join(table))


def code_spans(markdown):
    return re.sub(r"`([^`]+)`", lambda m: "<code>{}</code>".format(m.group(1)), escape(markdown, quote=False))


def render():
    cases = fault_matrix.cases()
    matrix = fault_matrix.matrix()
    names = [name for name, _, _ in cases]
    generic_none = fault_matrix.generic_none()
    data = map_sheets.load(MAPS) if MAPS.exists() else None
    depths = json.loads(DEPTHS.read_text())["rows"] if DEPTHS.exists() else None
    measured = {name: map_json.document_text(row) for name, row in data["rows"].items()
                if map_sheets.drawable(row)} if data else {}
    kinds = sorted({kind for row in matrix.values() for cell in row.values() for kind in cell if kind != "all"},
                   key=list(KIND_NAMES).index)

    def options(values):
        return "".join('<option value="{0}">{0}</option>'.format(escape(v)) for v in values)

    parts = ["<h1>heapmark: every checker, every fault</h1>",
             "<p>What each checker case of heapmark's CI declares of each of the program's {} faults, in the"
             " checker's own words, and what heapmark-check's one generic judge makes of the same runs where it"
             " differs; where each measured checker stops around the block; and what each costs. Generated by"
             " <code>tools/heapmark_tools/report_page.py</code> from <code>tests/checkers/*.test</code>,"
             " <code>docs/maps.json</code> and <code>docs/checkers.md</code>; a test fails while this copy is"
             " stale.</p>".format(len(faults.IDS)),
             html.legend(),
             "<p>{} marks a cell where heapmark-check's generic verdict differs from the declared one. A cell of"
             " several swatches differs between builds: {}.</p>".format(
                 fault_matrix.GENERIC_MARK, "; ".join("{}: {}".format(k, KIND_NAMES[k]) for k in kinds)),
             '<fieldset class="filter filters" id="filters" hidden><legend>Show</legend>'
             '<label>checker <select id="pick-checker"><option value="">every checker</option>{}</select></label>'
             '<label>fault <select id="pick-fault"><option value="">every fault</option>{}</select></label>'
             "</fieldset>".format(options(names), options(faults.IDS)),
             "<h2>Every checker case</h2>",
             "<p>Each case's verdicts on the {} faults as its shared-runtime build gives them, how many same-size"
             " releases pass before its allocator hands a released block's address back (docs/depths.json), and"
             " the setting its faults run with: a verdict is the checker's under that setting, not under every"
             " one. Sort by a column's heading; a case's name leads to its words.</p>".format(len(faults.IDS)),
             summary_table(cases, matrix, depths),
             "<h2>The checker \u00d7 fault matrix</h2>", matrix_table(matrix, names),
             "<p>The twin's words are not in the repository: a case's runs of each fault's twin are recorded in the"
             " build tree as the tests run (<code>tools/heapmark_tools/recordings.py</code>), and what is committed is"
             " each case's declared words on the fault itself, below.</p>",
             "<h2>Where each measured checker stops</h2>"]
    if data:
        pictures = map_sheets.drawn(data)
        for _, name, _ in map_sheets.SHEETS:
            parts.append('<div class="picture">{}</div>'.format(html.inline_svg(pictures[name])))
    else:
        parts.append("<p>No map measured yet.</p>")
    parts.append("<h2>What each checker costs</h2>")
    parts.append(cost_table(CHECKERS_DOC.read_text()))
    parts.append("<h2>Each checker's words</h2>")
    parts += [case_section(name, checker, text, matrix[name], generic_none, measured) for name, checker, text in cases]
    page = html.page("heapmark: every checker, every fault", "\n".join(parts))
    return page.replace("<style>", "<style>" + STYLE, 1).replace("<script>", "<script>" + SCRIPT, 1)


def main(argv):
    if argv[1:] == ["--print"]:
        sys.stdout.write(render())
        return 0
    if argv[1:] in (["--write"], ["--check"]):
        return generated_blocks.settle({PAGE: render()}, argv[1] == "--write",
                                       "the checker cases, docs/maps.json and docs/checkers.md", COMMAND)
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
