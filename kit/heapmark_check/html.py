"""heapmark-check's report as one HTML page (--format html): a file to keep
beside a CI run, that opens anywhere, offline, years later. Everything is in
the file: its styles, its pictures (inline SVG) and the few lines of script
of its filter; it names no other file and no address, so that a browser
opening it fetches nothing.

The page works without its script (every row shown, the filter hidden), by
keyboard (rows are <details>, map cells take the focus), and on paper (rows
open, no filter). Every colour is a verdict's from the map pictures'
palette (each verdict's colour) and carries the verdict's letter too.

  HtmlReport().render(document, options)
                                    the faults' page (report.FORMATS["html"])
  map_page(document, options)       the page of a --map run
  read_baseline(path, of_map)       an earlier --format json report, checked

Both pages are drawn from the command's JSON document (document.py) alone;
`options` holds the baseline a page compares with (read_baseline) and, for
the faults' page, the faults' definitions (kit/faults.py).
"""

import collections
import datetime
import difflib
import os
import shlex
from html import escape as escape_markup

from . import document as documents, map_json, map_points, picture, sizes_picture
from .controls import printable
from .statuses import EXIT_CANNOT_RUN, EXIT_EXPECTED, EXIT_FALSE_POSITIVE, EXIT_NOT_LOOKING, Usage
from .verdicts import BY_WORD, VERDICTS


def escape(text, quote=True):
    """Markup's escape, with the checker's control characters (ESC, NUL,
    BEL...) shown as \\xNN: a page has no use for them, and a page sent
    to a terminal must not drive it."""
    return escape_markup(printable(text, keep="\n\t\r"), quote)


STYLE = """
body { font: 15px/1.45 DejaVu Sans, Verdana, Arial, sans-serif; color: #222; background: #fff; margin: 0; }
main { max-width: 72rem; margin: 0 auto; padding: 1rem 1.5rem 3rem; }
h1 { font-size: 1.4rem; margin: 0.5rem 0; }
h2 { font-size: 1.15rem; margin: 1.6rem 0 0.5rem; }
.headline { font-size: 1.2rem; font-weight: bold; margin: 0.6rem 0; }
.missed { font-weight: bold; color: #7a0000; }
dl.about { display: grid; grid-template-columns: max-content 1fr; gap: 0.1rem 1rem; margin: 0.5rem 0; }
dl.about dt { font-weight: bold; }
dl.about dd { margin: 0; }
.arg { display: inline-block; max-width: 100%; overflow-wrap: anywhere; }
code, pre { font-family: DejaVu Sans Mono, Consolas, monospace; font-size: 0.9em; }
.swatch { display: inline-block; min-width: 1.6em; text-align: center; font-weight: bold;
          border: 1px solid #555; border-radius: 2px; margin-right: 0.4em; }
.legend { list-style: none; padding: 0; display: flex; flex-wrap: wrap; gap: 0.3rem 1.2rem; }
.filter { border: 1px solid #aaa; padding: 0.3rem 0.8rem; margin: 0.6rem 0; }
.filter label { margin-right: 1.2rem; }
.rate { display: flex; flex-wrap: wrap; align-items: center; gap: 0.3rem 0.8rem; margin: 0.4rem 0; }
.rate .figure { font-size: 1.6rem; font-weight: bold; }
.rate .bar { display: flex; flex: 1 1 16rem; min-width: 12rem; max-width: 40rem; height: 1.6rem;
             border: 1px solid #555; }
.rate .seg { display: block; overflow: hidden; white-space: nowrap; text-align: center; font-weight: bold;
             line-height: 1.6rem; font-size: 0.85rem; }
.act a.chip { display: inline-block; margin: 0.1rem 0.6rem 0.1rem 0; white-space: nowrap; }
.clean { margin: 0.5rem 0; }
.clean.good { background: #e3f4ec; border-left: 6px solid #00704f; padding: 0.3rem 0.6rem; }
.clean .tick { color: #00603f; font-weight: bold; }
q.banner { font-style: italic; }
.scroll { overflow-x: auto; max-width: 100%; }
table.faults { border-collapse: collapse; width: 100%; }
table.faults th, table.faults td { border-top: 1px solid #ddd; padding: 0.25rem 0.5rem; text-align: left;
                                   vertical-align: top; }
table.faults th.name { position: sticky; left: 0; background: #fff; z-index: 1; white-space: nowrap; }
table.faults td:last-child { min-width: 18rem; }
table.faults tr:target > th { background: #fff7cc; }
table.faults .verdict { white-space: nowrap; }
table.faults .expected, table.faults td > [data-change] { display: block; width: max-content; margin: 0.2rem 0 0; }
table.statuses { width: 100%; }
table.statuses td:first-child { min-width: 9em; }
.cwe { display: block; font-weight: normal; font-size: 0.85em; }
.rule { display: block; font-size: 0.85em; color: #444; }
.word { display: inline-block; min-width: 4.5em; }
details.more > summary { cursor: pointer; font-size: 0.9em; }
.changed, .better, .worse { border: 1px solid; padding: 0 0.3em; margin-left: 0.4em; font-weight: bold; }
.changed { background: #fff3b0; border-color: #8a6d00; color: #4d3d00; }
.better { background: #dcebf7; border-color: #00529b; color: #003a70; }
.worse { background: #fbe3d6; border-color: #8a3b00; color: #6b2c00; }
.warning { background: #fff3b0; border: 2px solid #8a6d00; padding: 0.4rem 0.8rem; margin: 0.6rem 0; }
.more table { border-collapse: collapse; }
.more td, .more th { border: 1px solid #ccc; padding: 0.1rem 0.5rem; text-align: left; vertical-align: top; }
pre.words { overflow-x: auto; }
pre.diff { background: #f6f6f6; padding: 0.4rem; overflow-x: auto; white-space: pre-wrap; }
.add { color: #00529b; }
.gone { color: #8a3b00; }
:focus-visible { outline: 3px solid #000; outline-offset: 2px; }
th > button.sort { font: inherit; font-weight: bold; background: none; border: 0; padding: 0; cursor: pointer;
                   text-decoration: underline dotted; color: inherit; }
th[aria-sort=ascending] > button.sort::after { content: " \\25b2"; }
th[aria-sort=descending] > button.sort::after { content: " \\25bc"; }
.picture { overflow-x: auto; max-width: 100%; border: 1px solid #ccc; }
.picture svg { display: block; }
.zoom button { font: inherit; margin-right: 0.3rem; }
.zoom button[aria-pressed=true] { font-weight: bold; }
a.skip { display: inline-block; margin: 0.3rem 0; }
svg .cell { fill: transparent; pointer-events: all; }
svg .cell:focus, svg .cell:hover { stroke: #000; stroke-width: 3; outline: none; }
svg .mark { fill: #000; }
.said { min-height: 1.5em; }
@media (max-width: 600px) {
  main { padding: 0.6rem 0.8rem 2rem; }
  table.faults th.name { white-space: normal; max-width: 7.5rem; overflow-wrap: anywhere; }
  table.faults td:last-child { min-width: 13rem; }
  table.faults th, table.faults td { padding: 0.25rem 0.3rem; }
}
@media print {
  .filter, .said { display: none; }
  details.more::details-content { content-visibility: visible; display: block; }
  tr.fault[hidden] { display: table-row; }
  .swatch { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
}
"""

# The filter and the printout: without them every row shows, closed, and the
# filter stays hidden.
SCRIPT = """
(function () {
  var rows = Array.prototype.slice.call(document.querySelectorAll('tr.fault'));
  var more = Array.prototype.slice.call(document.querySelectorAll('tr.fault details.more'));
  var filter = document.getElementById('filter');
  if (filter) {
    filter.hidden = false;
    var shown = document.getElementById('shown');
    var apply = function () {
      var chosen = filter.querySelector('input:checked').value;
      var count = 0;
      rows.forEach(function (row) {
        row.hidden = chosen !== 'all' && row.getAttribute('data-' + chosen) !== 'yes';
        if (!row.hidden) { count += 1; }
      });
      shown.textContent = count + ' of ' + rows.length + ' faults shown';
    };
    filter.addEventListener('change', apply);
    apply();
  }
  // report.html#FAULT: the fault's row shown, opened and brought into view,
  // whatever the filter hid.
  var reach = function () {
    var row = location.hash ? document.getElementById(decodeURIComponent(location.hash.slice(1))) : null;
    if (!row || !row.classList.contains('fault')) { return; }
    if (row.hidden && filter) {
      filter.querySelector('input[value="all"]').checked = true;
      filter.dispatchEvent(new Event('change'));
    }
    row.querySelector('details.more').open = true;
    row.scrollIntoView();
  };
  window.addEventListener('hashchange', reach);
  reach();
  var wasOpen = [];
  window.addEventListener('beforeprint', function () {
    wasOpen = more.map(function (box) { return box.open; });
    more.forEach(function (box) { box.open = true; });
  });
  window.addEventListener('afterprint', function () {
    more.forEach(function (box, at) { box.open = wasOpen[at]; });
  });
  // The picture is one stop of Tab: the arrows, Home and End move between
  // its cells, whose own label is what a screen reader says; the line
  // above the picture repeats it for the eye alone.
  var said = document.getElementById('said');
  var cells = Array.prototype.slice.call(document.querySelectorAll('svg .cell'));
  if (said && cells.length) {
    var moves = {ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1};
    cells.forEach(function (cell, at) {
      var tell = function () { said.textContent = cell.getAttribute('aria-label'); };
      cell.setAttribute('tabindex', at === 0 ? '0' : '-1');
      cell.addEventListener('focus', function () {
        cells.forEach(function (other) { other.setAttribute('tabindex', other === cell ? '0' : '-1'); });
        tell();
      });
      cell.addEventListener('mouseenter', tell);
      cell.addEventListener('keydown', function (event) {
        var to = event.key === 'Home' ? 0 : event.key === 'End' ? cells.length - 1
          : moves[event.key] !== undefined ? at + moves[event.key] : null;
        if (to === null) { return; }
        event.preventDefault();
        cells[Math.max(0, Math.min(cells.length - 1, to))].focus();
      });
    });
  }
  var zoom = document.getElementById('zoom');
  if (zoom) {
    var svg = document.querySelector('.picture svg');
    var width = svg.width.baseVal.value, height = svg.height.baseVal.value;
    zoom.hidden = false;
    zoom.querySelectorAll('button').forEach(function (button) {
      button.addEventListener('click', function () {
        var times = parseFloat(button.getAttribute('data-times'));
        svg.setAttribute('width', width * times);
        svg.setAttribute('height', height * times);
        zoom.querySelectorAll('button').forEach(function (b) { b.setAttribute('aria-pressed', String(b === button)); });
      });
    });
  }
})();
"""


# Sorting, where the script runs: a table.sortable's headings with
# data-sort become buttons that order its body by that column (a cell's
# data-value, else its text); a [data-sorts] box's buttons order the
# children of the element it names by their data-key-BY. Without the script
# the rows keep the order they were written in, and the box stays hidden.
SORT_SCRIPT = """
(function () {
  var order = function (parent, rows, key, numeric, ascending) {
    var keyed = rows.map(function (row, at) { return [key(row), at, row]; });
    keyed.sort(function (a, b) {
      var d = numeric ? parseFloat(a[0]) - parseFloat(b[0]) : String(a[0]).localeCompare(String(b[0]));
      return (ascending ? d : -d) || a[1] - b[1];
    });
    keyed.forEach(function (k) { parent.appendChild(k[2]); });
  };
  document.querySelectorAll('table.sortable').forEach(function (table) {
    var heads = Array.prototype.slice.call(table.tHead.rows[0].cells);
    heads.forEach(function (th, column) {
      if (!th.hasAttribute('data-sort')) { return; }
      var button = document.createElement('button');
      button.type = 'button';
      button.className = 'sort';
      while (th.firstChild) { button.appendChild(th.firstChild); }
      th.appendChild(button);
      button.addEventListener('click', function () {
        var ascending = th.getAttribute('aria-sort') !== 'ascending';
        heads.forEach(function (h) { h.removeAttribute('aria-sort'); });
        th.setAttribute('aria-sort', ascending ? 'ascending' : 'descending');
        var body = table.tBodies[0];
        order(body, Array.prototype.slice.call(body.rows), function (row) {
          var cell = row.cells[column];
          return cell.hasAttribute('data-value') ? cell.getAttribute('data-value') : cell.textContent;
        }, th.getAttribute('data-sort') === 'number', ascending);
      });
    });
  });
  document.querySelectorAll('[data-sorts]').forEach(function (box) {
    var list = document.getElementById(box.getAttribute('data-sorts'));
    var buttons = Array.prototype.slice.call(box.querySelectorAll('button[data-by]'));
    box.hidden = false;
    buttons.forEach(function (button) {
      button.addEventListener('click', function () {
        buttons.forEach(function (b) { b.setAttribute('aria-pressed', b === button ? 'true' : 'false'); });
        var by = 'data-key-' + button.getAttribute('data-by');
        order(list, Array.prototype.slice.call(list.children), function (row) { return row.getAttribute(by); },
              button.hasAttribute('data-number'), true);
      });
    });
  });
})();
"""


def read_baseline(path, of_map):
    """The verdicts of an earlier JSON report of heapmark-check: {fault:
    word}, or {(probe, place): word} for a map's. A usage error where it is
    not one, or not of the same kind of run."""
    document = documents.load(path, "--baseline")
    key = "map" if of_map else "faults"
    other = "faults" if of_map else "map"
    if not isinstance(document.get(key), dict):
        if isinstance(document.get(other), dict):
            raise Usage("--baseline {}: the report of a {} run; this one {}".format(
                path, "faults'" if of_map else "--map", "is a --map run" if of_map else "runs the faults"))
        raise Usage("--baseline {}: not a heapmark-check JSON report (--format json): no {}".format(path, key))
    verdicts = {}
    entries = [((probe, place), entry) for probe, place, entry in map_json.map_entries(document)] if of_map else list(
        document[key].items())
    for name, entry in entries:
        word = entry.get("verdict") if isinstance(entry, dict) else None
        if word not in BY_WORD:
            raise Usage("--baseline {}: {} has no verdict heapmark-check gives ({!r})".format(
                path, " ".join(name) if of_map else name, word))
        verdicts[name] = word
    made = document.get("made") if isinstance(document.get("made"), dict) else {}
    return {"path": path, "verdicts": verdicts, "checker": document.get("checker"), "made": made,
            "build": build_of(document), "faults": None if of_map else sorted(document[key])}


def baseline_date(baseline):
    """The day the baseline's report was made: its own date, else the
    file's."""
    date = (baseline.get("made") or {}).get("date")
    if isinstance(date, str) and date:
        return date.split(" ")[0]
    try:
        return datetime.datetime.fromtimestamp(os.stat(baseline["path"]).st_mtime,
                                               datetime.timezone.utc).strftime("%Y-%m-%d")
    except OSError:
        return "an unknown date"


def baseline_words(baseline):
    """The baseline as a reader needs it named: its checker, its date and the
    heapmark-check that wrote it, and its file."""
    made = baseline.get("made") or {}
    version = made.get("version")
    return "the report of <code>{}</code> of {}, by heapmark-check {} (<code>{}</code>)".format(
        command_words(" ".join(documents.quoted(word) for word in baseline.get("checker") or [])),
        escape(made.get("date") or baseline_date(baseline) + " (the file's date)"),
        escape(version) if version else "of a version that it does not name", escape(baseline["path"]))


def baseline_warning(baseline):
    """What leads a page compared with a baseline of another setup."""
    if not baseline or not baseline.get("other_setup"):
        return ""
    return ('<p class="warning" id="baseline-warning" role="note"><b>Compared with another setup</b>'
            " (--baseline-other-setup): {}. A change below may be the setups' difference, not the checker's.</p>"
            ).format(escape("; ".join(baseline["other_setup"])))


def changes_words(changes, baseline):
    """"2 worse, 1 better since 2026-12-09": the changes since the baseline,
    counted; changes: [(old, new)]."""
    counts = collections.Counter(change_word(old, new) for old, new in changes)
    if not counts:
        return "nothing changed since {}".format(baseline_date(baseline))
    return "{} since {}".format(", ".join("{} {}".format(counts[word], word) for word in ("worse", "better", "changed")
                                          if counts[word]), baseline_date(baseline))


def build_of(document):
    """The --build of the run that wrote a JSON report, where it says: its
    own field, or the command it keeps; "" for the installed programs."""
    if isinstance(document.get("build"), str):
        return document["build"]
    command = (document.get("made") or {}).get("command") if isinstance(document.get("made"), dict) else None
    if not isinstance(command, str):
        return None
    try:
        words = shlex.split(command)
    except ValueError:
        return None
    options = words[:words.index("--")] if "--" in words else words
    for at, word in enumerate(options):
        if word == "--build" and at + 1 < len(options):
            return options[at + 1]
        if word.startswith("--build="):
            return word[len("--build="):]
    return ""


def other_setup(baseline, checker, build, faults):
    """How the baseline's setup differs from this run's, in words, one a
    way: its checker command, its programs' build, its set of faults. A
    build the baseline does not record is taken as the same."""
    differences = []
    if baseline.get("checker") != list(checker):
        differences.append("its checker is `{}`, this run's `{}`".format(
            " ".join(baseline.get("checker") or []), " ".join(checker)))
    recorded = baseline.get("build")
    if recorded is not None and recorded != (build or ""):
        differences.append("its programs were built {}, this run's {}".format(
            "with `{}`".format(recorded) if recorded else "as installed", "with `{}`".format(build) if build
            else "as installed"))
    if faults is not None and baseline.get("faults") is not None and sorted(faults) != baseline["faults"]:
        gone = [name for name in baseline["faults"] if name not in faults]
        new = [name for name in faults if name not in baseline["faults"]]
        differences.append("its faults are not this run's ({})".format("; ".join(
            part for part in ("only in it: " + ", ".join(gone) if gone else "",
                              "only in this run: " + ", ".join(new) if new else "") if part)))
    return differences


def swatch(verdict):
    return '<span class="swatch v-{0}" data-swatch="{0}" aria-hidden="true">{1}</span>'.format(
        verdict.word, escape(verdict.letter))


def swatch_style():
    """A rule for each verdict's swatch, in the map pictures' colours."""
    return "".join(".v-{} {{ background: {}; color: {}; }}\n".format(
        verdict.word, verdict.colour, picture.letter_ink(verdict.colour)) for verdict in VERDICTS)


def legend():
    items = "".join('<li>{}<b>{}</b>: {}</li>'.format(swatch(v), v.word, escape(v.meaning)) for v in VERDICTS)
    return '<ul class="legend" aria-label="the verdicts">{}</ul>'.format(items)


def count_words(counts, total):
    """"14 of 19 faults caught, 3 shown, 2 silent": the caught first."""
    caught = counts.get("caught", 0)
    parts = ["{} of {} fault{} caught".format(caught, total, "" if total == 1 else "s")]
    parts += ["{} {}".format(counts[v.word], v.word) for v in VERDICTS if v.word != "caught" and counts.get(v.word)]
    return ", ".join(parts)


# What each verdict's count says of the checker, as a part of a sentence.
COUNT_PHRASES = {"shown": "shows {} in its output without calling {} an error",
                 "plain": "leaves {} to end as without it ({} plain)", "silent": "is silent on {}",
                 "varies": "varies on {}", "timeout": "timed out on {}", "not-run": "could not run {}"}


def count_sentence(counts, total):
    """"it catches 14 of the 19 faults, shows 3 in its output without calling
    them an error, and is silent on 2": the counts as one sentence."""
    parts = ["it catches {} of the {} fault{}".format(counts.get("caught", 0), total, "" if total == 1 else "s")]
    for v in VERDICTS:
        n = counts.get(v.word)
        if v.word == "caught" or not n:
            continue
        if v.word == "shown":
            parts.append(COUNT_PHRASES["shown"].format(n, "it" if n == 1 else "them"))
        elif v.word == "plain":
            parts.append(COUNT_PHRASES["plain"].format(n, "it is" if n == 1 else "they are"))
        else:
            parts.append(COUNT_PHRASES[v.word].format(n))
    return parts[0] if len(parts) == 1 else ", ".join(parts[:-1]) + " and " + parts[-1]


def headline(status, counts, total, missed, stop_message):
    """What the exit status says of this setup, in one sentence."""
    if status == EXIT_FALSE_POSITIVE:
        return "this setup reports the clean program: a false positive" + (
            " (" + stop_message + ")" if stop_message else "")
    if status == EXIT_CANNOT_RUN:
        return "this setup could not run" + (": " + stop_message if stop_message else "")
    if status == EXIT_NOT_LOOKING:
        return "this setup did not look: it reacted to no fault; {}".format(count_sentence(counts, total))
    if status == EXIT_EXPECTED:
        return "this setup looks, but missed {} of the faults it is expected to catch: {}".format(
            len(missed), count_sentence(counts, total))
    if total == 0:
        return "this setup gave no verdict (exit status {})".format(status)
    return "this setup looks: " + count_sentence(counts, total)


def about_list(made, baseline, checker_status):
    """Where and when the report was made (its document's `made`), its exit
    status, and the earlier report it compares with."""
    rows = [("command", "<code>{}</code>".format(command_words(made.get("command", "")))),
            ("exit status", escape(str(checker_status))),
            ("date", escape(made.get("date", ""))),
            ("machine", escape(made.get("machine", ""))),
            ("heapmark-check", escape(made.get("version", "")))]
    if baseline:
        rows.append(("compared with", "{} (a verdict that changed since is marked: old \u2192 new, better or"
                     " worse)".format(baseline_words(baseline))))
    return '<dl class="about">{}</dl>'.format("".join("<dt>{}</dt><dd>{}</dd>".format(k, v) for k, v in rows))


def command_words(command):
    """A command line whose words break between each other only, never at
    the hyphens inside one (`--leak-check`), as a narrow screen would."""
    try:
        words = shlex.split(command)
    except ValueError:
        return escape(command)
    return " ".join('<span class="arg">{}</span>'.format(escape(documents.quoted(word))) for word in words)


def page(title, body):
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<title>{}</title>\n<style>{}{}</style>\n</head>\n<body>\n<main>\n{}\n</main>\n<script>{}</script>\n"
            "</body>\n</html>\n").format(escape(title), STYLE, swatch_style(), body, SCRIPT + SORT_SCRIPT)


def run_status(run):
    """A run's status as the document keeps it (document.run_entry), in words."""
    if "error" in run:
        return "not started: " + run["error"]
    return str(run["status"])


def visible(text):
    """Text whose spaces and tabs show: a difference in whitespace alone is
    seen."""
    return escape(text).replace(" ", "\u00b7").replace("\t", "\u2192")


def marked(line, other):
    """A line with the part in which it differs from `other` marked, its
    whitespace made visible there."""
    matcher = difflib.SequenceMatcher(None, line, other, autojunk=False)
    parts = []
    for tag, start, end, _, _ in matcher.get_opcodes():
        piece = line[start:end]
        if piece:
            parts.append(escape(piece) if tag == "equal" else '<mark>{}</mark>'.format(visible(piece)))
    return "".join(parts)


def near_miss(gone, new):
    """Why two lines are nearly one, or None: the same but for whitespace,
    or one of them cut short."""
    if gone == new:
        return None
    if " ".join(gone.split()) == " ".join(new.split()):
        return "whitespace only"
    if gone.startswith(new) or new.startswith(gone):
        return "one of them cut short"
    return None


def diff_block(new, missing):
    """The lines in which a fault's run differs from its twin's; a line gone
    and a line new that are one line but for whitespace or a cut are drawn
    together, their difference marked."""
    if not new and not missing:
        return "<p>Its run's lines are its twin's: no line new, none gone.</p>"
    new = list(new)
    lines = []
    for stream, raw in missing:
        match = next((at for at, (s, line) in enumerate(new) if s == stream and near_miss(raw, line)), None)
        if match is None:
            lines.append('<span class="gone">- [{}] {}</span>'.format(escape(stream), escape(raw)))
            continue
        _, line = new.pop(match)
        lines.append('<span class="gone">- [{}] {}</span>'.format(escape(stream), marked(raw, line)))
        lines.append('<span class="add">+ [{}] {}</span>  <i>({}: \u00b7 a space, \u2192 a tab)</i>'.format(
            escape(stream), marked(line, raw), near_miss(raw, line)))
    lines += ['<span class="add">+ [{}] {}</span>'.format(escape(s), escape(raw)) for s, raw in new]
    return ('<p>Where its first run differs from its twin\'s (- only in the twin\'s, + only in the fault\'s; the'
            ' clean runs\' varying parts left out):</p><pre class="diff">{}</pre>').format("\n".join(lines))


def statuses_of(runs):
    return ", ".join(run_status(run) for run in runs) or "no run"


def statuses_table(document, name):
    entry = document["faults"][name]
    twin = (entry.get("twin") or {}).get("runs", [])
    plain = [entry["plain"]] if entry.get("plain") else []
    rows = [("the fault, under the checker", statuses_of(entry["runs"]))]
    if twin:
        rows.append(("its twin, under the checker", statuses_of(twin)))
    else:
        rows.append(("its twin, under the checker", "its twin is the clean program: " + statuses_of(
            document["control"]["runs"])))
    rows.append(("the fault, without the checker", statuses_of(plain)))
    return '<div class="scroll"><table class="statuses"><tr><th>runs</th><th>statuses</th></tr>{}</table></div>'.format(
        "".join('<tr><td>{}</td><td data-runs="{}">{}</td></tr>'.format(escape(label), escape(key), escape(value))
                for (label, value), key in zip(rows, ("fault", "twin", "plain"))))


def rule(document, name, outcome):
    """Which of the judge's rules gave the verdict, in words, from the runs'
    statuses and the verdict's words: the same words (`free(): invalid
    pointer`) are caught where the run without the checker does not print
    them, and plain where it does."""
    entry = document["faults"][name]
    ended = statuses_of(entry["runs"][:1])
    twin = (entry.get("twin") or {}).get("runs") or document["control"]["runs"]
    clean = statuses_of(twin[:1])
    plain = statuses_of([entry["plain"]]) if entry.get("plain") else "not run"
    word, says = outcome.verdict.word, outcome.says
    if word == "caught":
        if "report command" in says:
            return "caught by the report command: its status is not the clean runs'"
        if says.endswith("and not a word"):
            return "caught by how it ends: {} only with the checker (its twin {}, without the checker {})".format(
                ended, clean, plain)
        return ("caught by the checker's words: it ends {} (its twin {}), and the run without the checker ({}) does"
                " not print them").format(ended, clean, plain)
    if word == "plain":
        if "as without the checker" in says:
            return "plain by how it ends: {}, as without the checker, and no word of the checker's".format(ended)
        return ("plain by the words: the run without the checker prints them too (the C library's), so they are"
                " not the checker's, whatever it ends with ({})").format(ended)
    if word == "shown":
        return "shown: it ends as its twin does ({}), but the checker's lines differ from its twin's".format(clean)
    if word == "silent":
        return "silent: it ends as its twin does ({}), and the checker's lines are its twin's".format(clean)
    if word == "varies":
        return "varies: its runs disagree ({})".format(outcome.counts_text())
    if word == "timeout":
        return "timeout: a run did not end within the timeout"
    return "not-run: {}".format(says or "the checker could not run it")


# The order of what to act on: a fault not caught first, the silent first of
# them, the caught last.
ACT_ON = ("silent", "plain", "varies", "timeout", "not-run", "shown", "caught")


def weakness(faults, document, name):
    """The fault's weakness class (a CWE id), where its record has one."""
    fault = faults.BY_ID.get(name) if faults else None
    cwe = getattr(fault, "cwe", None) or document["faults"][name].get("cwe")
    if not cwe:
        return ""
    return "CWE-{}".format(cwe) if str(cwe).isdigit() else str(cwe)


def fault_row(document, faults, name, outcome, expected, old, quiet):
    """A fault's row: its name (its anchor), its verdict and any change, what
    the checker said and the rule that decided, and, opened, the fault, its
    twin, its runs and their differences. `quiet`: what the checker prints
    on every run, the clean program's too."""
    fault = faults.BY_ID.get(name) if faults else None
    verdict = outcome.verdict
    says = outcome.says if outcome.says != quiet else ""
    if outcome.counts:
        says = outcome.counts_text() + (": " + says if says else "")
    changed = old is not None and old != verdict.word
    differs = document["faults"][name].get("differs") or {}
    new, missing = differs.get("new", []), differs.get("missing", [])
    attributes = {"id": name, "data-fault": name, "data-verdict": verdict.word,
                  "data-not-caught": "no" if outcome.caught else "yes",
                  "data-differs": "yes" if new or missing else "no", "data-changed": "yes" if changed else "no"}
    mark = ' <span class="{0}" data-change="{0}" title="since the baseline">{0}: {1} \u2192 {2}</span>'.format(
        change_word(old, verdict.word), escape(old), escape(verdict.word)) if changed else ""
    cwe = weakness(faults, document, name)
    more = ('<details class="more"><summary>the fault, its twin, its runs</summary><p><b>The fault:</b> {}.'
            ' <b>Its twin:</b> {}{}.</p>{}{}</details>').format(
        escape(fault.what if fault else ""), "the clean program; " if not faults or name not in faults.TWIN_IDS else "",
        escape(fault.twin.why if fault else ""), statuses_table(document, name), diff_block(new, missing))
    return ('<tr class="fault" {}><th scope="row" class="name"><a href="#{}">{}</a>{}</th>'
            '<td data-value="{}"><span class="verdict">{}<span class="word">{}</span></span>{}{}</td>'
            '<td><span class="says">{}</span><span class="rule">{}</span>{}</td></tr>').format(
        " ".join('{}="{}"'.format(k, escape(v)) for k, v in attributes.items()), escape(name), escape(name),
        ' <span class="cwe">{}</span>'.format(escape(cwe)) if cwe else "",
        ACT_ON.index(verdict.word) - (len(ACT_ON) if expected and not outcome.caught else 0), swatch(verdict),
        escape(verdict.word), ' <b class="expected">(expected caught)</b>' if expected else "", mark, escape(says),
        escape(rule(document, name, outcome)), more)


def filter_box(rows, with_baseline):
    """The filter's choices, each with how many rows it shows."""
    choices = [("all", "all"), ("not-caught", "not caught"), ("differs", "differs from its twin")]
    if with_baseline:
        choices.append(("changed", "changed since the baseline"))
    counts = {value: len(rows) if value == "all" else sum(1 for row in rows if row[value]) for value, _ in choices}
    radios = "".join('<label><input type="radio" name="show" value="{}"{}> {} ({})</label>'.format(
        value, " checked" if value == "all" else "", label, counts[value]) for value, label in choices)
    return ('<fieldset class="filter" id="filter" hidden><legend>Show</legend>{}'
            '<span id="shown" aria-live="polite"></span></fieldset>').format(radios)


def rate_block(counts, total):
    """The catch rate as a figure and a bar, the verdicts' counts in it."""
    caught = counts.get("caught", 0)
    segments = "".join(
        '<span class="seg v-{0}" style="width: {1:.2f}%" data-verdict="{0}" data-count="{2}" title="{2} {0}">{3}'
        '</span>'.format(v.word, 100.0 * counts[v.word] / total, counts[v.word],
                         escape("{} {}".format(v.letter, counts[v.word])))
        for v in VERDICTS if counts.get(v.word))
    return ('<div class="rate" id="rate"><span class="figure">{}%</span> <span>caught ({} of {})</span>'
            '<span class="bar" role="img" aria-label="{}">{}</span></div>').format(
        round(100.0 * caught / total), caught, total, escape(", ".join(
            "{} {}".format(counts[v.word], v.word) for v in VERDICTS if counts.get(v.word))), segments)


def not_caught_block(document, faults, outcomes, order):
    """The faults not caught, named, each linked to its row, with its
    verdict and weakness class."""
    names = [name for name in order if not outcomes[name].caught]
    if not names:
        return '<p class="act" id="not-caught">Every fault caught.</p>'
    return '<p class="act" id="not-caught"><b>Not caught ({}):</b> {}</p>'.format(len(names), " ".join(
        '<a class="chip" href="#{0}">{1}{0}{2}</a>'.format(
            escape(name), swatch(outcomes[name].verdict),
            " ({})".format(escape(weakness(faults, document, name))) if weakness(faults, document, name) else "")
        for name in names))


def banner_of(document, control):
    """What the checker says of the clean program where it says the same of
    every fault, their runs never without it: a banner, not a word about the
    program (Electric Fence's copyright line). memcheck's "All heap blocks
    were freed" is gone from the leak's run, and so about the program."""
    if control.verdict.word != "silent" or not control.says:
        return None
    for entry in document["faults"].values():
        missing = (entry.get("differs") or {}).get("missing") or []
        if any(control.says in raw for _, raw in missing):
            return None
    return control.says


def clean_block(control, runs, banner):
    """The clean program's verdict: silence is the good outcome. What a
    checker prints on every run (a banner) is named as such, not quoted as
    if it were about the program."""
    statuses = statuses_of(runs)
    if control.verdict.word == "silent":
        if banner:
            banner = (" The checker's own line on every run, the clean program's and every fault's, is not about the"
                      ' program: <q class="banner">{}</q>.'.format(escape(banner)))
        elif control.says:
            banner = ' The checker says: <q>{}</q>.'.format(escape(control.says))
        else:
            banner = ""
        return ('<p class="clean good" id="clean"><span class="tick" aria-hidden="true">\u2714</span> <b>The clean'
                " program: nothing reported</b>, as it should be ({}).{}</p>").format(escape(statuses), banner)
    return '<p class="clean" id="clean"><b>The clean program:</b> {}{} ({})</p>'.format(
        swatch(control.verdict), escape(control.verdict.word + (": " + control.says if control.says else "")),
        escape(statuses))


class HtmlReport:
    """The faults' page: first what to act on (the sentence, the catch rate,
    the faults not caught), then a row a fault, then where and when."""

    def render(self, document, options=None):
        options = options or {}
        faults = options.get("faults")
        judged = document.get("stopped") is None and document.get("control") is not None
        outcomes = {name: documents.outcome_of(entry) for name, entry in document["faults"].items()} if judged else {}
        counts = {}
        for outcome in outcomes.values():
            counts[outcome.verdict.word] = counts.get(outcome.verdict.word, 0) + 1
        expect = list(document.get("expect", []))
        missed = [name for name in expect if name in outcomes and not outcomes[name].caught]
        stopped = document.get("stopped")
        stop_message = stopped["message"] if stopped is not None else ""
        checker = document["checker"]
        status = document["exit"]
        baseline = (options.get("baseline") or {}).get("verdicts")
        line = headline(status, counts, len(outcomes), missed, stop_message)
        if baseline is not None and outcomes:
            line += "; " + changes_words([(baseline[name], outcome.verdict.word) for name, outcome in outcomes.items()
                                          if baseline.get(name, outcome.verdict.word) != outcome.verdict.word],
                                         options["baseline"])
        parts = [baseline_warning(options.get("baseline")),
                 "<h1>heapmark-check: {}</h1>".format(command_words(" ".join(documents.quoted(w) for w in checker)))]
        parts.append('<p class="headline" id="headline">{}.</p>'.format(escape(line[:1].upper() + line[1:])))
        # What to act on, in order: the expected faults missed, then the rest by verdict, in fault order within.
        order = missed + sorted((name for name in outcomes if name not in missed),
                                key=lambda name: ACT_ON.index(outcomes[name].verdict.word))
        control = documents.outcome_of(document["control"]) if judged else None
        if outcomes:
            parts.append(rate_block(counts, len(outcomes)))
            if missed:
                parts.append('<p class="missed" id="missed">Expected caught, but not: {}</p>'.format(", ".join(
                    '<a href="#{0}">{1}{0}</a> ({2})'.format(
                        escape(n), swatch(outcomes[n].verdict), outcomes[n].verdict.word) for n in missed)))
            parts.append(not_caught_block(document, faults, outcomes, order))
        if judged:
            parts.append(clean_block(control, document["control"].get("runs", []), banner_of(document, control)))
        if outcomes:
            quiet = banner_of(document, control)
            rows = [{"not-caught": not outcomes[n].caught, "changed": baseline is not None and baseline.get(
                n, outcomes[n].verdict.word) != outcomes[n].verdict.word,
                "differs": bool((document["faults"][n].get("differs") or {}).get("new") or (
                    document["faults"][n].get("differs") or {}).get("missing"))} for n in order]
            parts.append("<h2>The faults</h2>")
            parts.append(filter_box(rows, baseline is not None))
            parts.append('<div class="scroll"><table class="faults sortable" id="faults"><thead><tr>'
                         '<th scope="col" class="name" data-sort="text">fault</th>'
                         '<th scope="col" data-sort="number">verdict</th>'
                         '<th scope="col">what the checker said, and the rule that decided</th></tr></thead>'
                         '<tbody>{}</tbody></table></div>'.format("\n".join(
                             fault_row(document, faults, name, outcomes[name], name in expect,
                                       baseline.get(name) if baseline is not None else None, quiet)
                             for name in order)))
            parts.append("<p>Sort by a column's heading (by verdict, the faults to act on first). Open a row's"
                         " \u201cthe fault, its twin, its runs\u201d for its twin, its runs' statuses and the lines"
                         " in which its run differs from its twin's. Link to a fault as"
                         " <code>report.html#FAULT</code>.</p>")
            parts.append(legend())
        notes = document.get("notes", [])
        if notes:
            parts.append("<h2>Notes</h2><ul>{}</ul>".format("".join(
                "<li>{}</li>".format(escape(note)) for note in notes)))
        parts.append("<h2>About this report</h2>")
        parts.append(about_list(document.get("made", {}), options.get("baseline"), status))
        return page("heapmark-check: " + " ".join(checker), "\n".join(parts))


# --- the map ---

def inline_svg(text):
    """An SVG document as markup inside HTML: no namespace address (the
    HTML parser knows <svg>), nothing before the element."""
    text = text[text.index("<svg"):]
    return text.replace(' xmlns="http://www.w3.org/2000/svg"', "", 1)


def point_words(cell, entry, old):
    place, _, size = cell.key.partition("@")
    probe = "reuse after {} allocations".format(cell.key) if cell.band == "reuse" else "{} {}".format(
        cell.band, cell.key if not size else "{} of a {}-byte block".format(place, size))
    words = "{}: {}".format(probe, cell.verdict.word)
    says = entry.get("says") if isinstance(entry, dict) else ""
    if says:
        words += ", " + says
    if old is not None and old != cell.verdict.word:
        words += " (changed since the baseline: {} \u2192 {})".format(old, cell.verdict.word)
    return words


# Better and worse: a checker that calls a fault an error beats one whose
# output merely shows it, which beats one that says nothing. plain, varies,
# timeout and not-run are not steps on that scale: a change to or from one
# is said as it is.
RANK = {"caught": 2, "shown": 1, "silent": 0}


def change_word(old, new):
    """"better", "worse" or "changed": what a verdict's change since the
    baseline means for the setup."""
    if old in RANK and new in RANK and old != new:
        return "better" if RANK[new] > RANK[old] else "worse"
    return "changed"


def change_mark(old, new):
    word = change_word(old, new)
    return '<span class="{0}" data-change="{0}">{0}</span>'.format(word)


def point_order(probe, place):
    """Where a map's key sits on its probe's axis: (side, byte) for a place,
    the count for reuse."""
    if probe in map_points.ACCESSES:
        point = map_points.place(place)
        return (map_points.SIDES.index(point.side), point.position), point.side
    if probe == map_points.REUSE:
        return (0, int(place)), None
    return (0, 0), place


def changed_runs(document, baseline):
    """The points changed since the baseline as runs, the map's text's way:
    [(probe, places, size, old, new)], `places` a place or LOW..HIGH over
    neighbouring points of one side (of one block size) that changed alike;
    a point that did not change ends a run."""
    groups = collections.OrderedDict()
    for probe, key, entry in map_json.map_entries(document):
        place, _, size = key.partition("@")
        groups.setdefault((probe, size), []).append((place, key, entry["verdict"]))
    runs = []
    for (probe, size), items in groups.items():
        run = None
        for place, key, word in sorted(items, key=lambda item: point_order(probe, item[0])[0]):
            old = baseline.get((probe, key))
            side = point_order(probe, place)[1]
            change = (old, word) if old is not None and old != word else None
            if change is not None and run is not None and run[0] == change and run[1] == side:
                run[2].append(place)
                continue
            if run is not None:
                runs.append((probe, run[2], size) + run[0])
            run = (change, side, [place]) if change is not None else None
        if run is not None:
            runs.append((probe, run[2], size) + run[0])
    return [(probe, places[0] if len(places) == 1 else "{}..{}".format(places[0], places[-1]), size, old, new)
            for probe, places, size, old, new in runs]


def picture_section(document, baseline):
    """The map's picture, in a box of its own that scrolls and zooms, a cell
    a point that says its place, verdict and words to a pointer, a keyboard
    (one stop of Tab, then the arrows) and a screen reader (its label);
    points changed since the baseline marked above their cell and listed
    as runs."""
    svg = inline_svg(picture.svg(document))
    overlay = []
    changed = 0
    entries = {(probe, key): entry for probe, key, entry in map_json.map_entries(document)}
    for cell in sizes_picture.sizes_cells(document) if map_json.sized(document) else picture.cells(document):
        entry = entries[(cell.band, cell.key)]
        old = baseline.get((cell.band, cell.key)) if baseline is not None else None
        words = point_words(cell, entry, old)
        rect = cell.rect
        overlay.append('<rect class="cell" data-probe="{}" data-place="{}" data-verdict="{}" x="{}" y="{}" width="{}"'
                       ' height="{}" tabindex="0" role="img" aria-label="{}"><title>{}</title></rect>'.format(
                           escape(cell.band), escape(cell.key), cell.verdict.word, rect.x, rect.y, rect.width,
                           rect.height, escape(words), escape(words)))
        if old is not None and old != cell.verdict.word:
            changed += 1
            middle = rect.x + rect.width / 2
            overlay.append('<path class="mark" d="M{0} {1} l-4 -6 h8 z" aria-hidden="true"/>'.format(
                middle, rect.y - 1))
    svg = svg.replace("</svg>", "\n".join(overlay) + "\n</svg>")
    parts = ["<h2>Where it stops</h2>",
             "<p>Point at a cell for its place, verdict and the checker's words; by keyboard, Tab to the picture and"
             ' move with the arrow keys. <a class="skip" href="#after-picture">Skip the picture</a></p>',
             '<p class="zoom" id="zoom" hidden>Zoom: {}</p>'.format(" ".join(
                 '<button type="button" data-times="{0}" aria-pressed="{1}">{0}\u00d7</button>'.format(
                     times, "true" if times == 1 else "false") for times in (1, 2, 4))),
             '<p class="said" id="said" aria-hidden="true"></p>',
             '<div class="picture">{}</div>'.format(svg),
             '<div id="after-picture" tabindex="-1"></div>']
    if baseline is not None:
        runs = changed_runs(document, baseline)
        items = "".join(
            '<li data-probe="{}" data-place="{}" data-change="{}">{}<span class="point">{} {}{}: {} \u2192 {}</span>'
            ' {}</li>'.format(
                escape(probe), escape(places), change_word(old, new), swatch(BY_WORD[new]), escape(probe),
                escape(places), " of a {}-byte block".format(escape(size)) if size else "", escape(old), new,
                change_mark(old, new)) for probe, places, size, old, new in runs)
        counts = collections.Counter(change_word(old, new) for _, _, _, old, new in runs)
        parts.append("<h3>Changed since the baseline (\u25bc above the cell)</h3>" + (
            '<p>{} point{} changed, in {} run{} of neighbours: {}.</p><ul id="changed">{}</ul>'.format(
                changed, "" if changed == 1 else "s", len(runs), "" if len(runs) == 1 else "s",
                ", ".join("{} {}".format(counts[w], w) for w in ("worse", "better", "changed") if counts[w]), items)
            if runs else '<p id="changed">No point changed.</p>'))
    if not map_json.sized(document):
        try:
            words = map_json.document_text(document)
        except (KeyError, ValueError):
            words = ""
        if words.strip():
            parts.append('<h3>The map in words</h3><pre class="words">{}</pre>'.format(escape(words)))
    return "\n".join(parts)


# The sections of a map's page, in order: each takes the map's JSON document
# and the baseline's verdicts ({(probe, place): word}, or None) and gives
# its markup, so that an axis the map gains adds a section here.
def depth_section(document, baseline):
    """The depth in words: the map's, or each size's in a table."""
    maps = document.get("map", {})
    if map_points.SIZES in maps:
        rows = "".join('<tr><th scope="row">{}</th><td>{}{}</td></tr>'.format(
            escape(size), swatch(BY_WORD[probes[map_points.DEPTH]["verdict"]]),
            escape(probes[map_points.DEPTH].get("sentence", ""))) for size, probes in maps[map_points.SIZES].items()
            if isinstance(probes.get(map_points.DEPTH), dict) and probes[map_points.DEPTH].get("verdict") in BY_WORD)
        if not rows:
            return ""
        return ('<h2>The reuse depth at each size</h2><table id="depths"><thead><tr><th scope="col">bytes</th>'
                '<th scope="col">after how many same-size releases the address comes back, and the access then'
                '</th></tr></thead><tbody>{}</tbody></table>'.format(rows))
    depth = maps.get(map_points.DEPTH)
    if not isinstance(depth, dict) or depth.get("verdict") not in BY_WORD:
        return ""
    return '<h2>The reuse depth</h2><p id="depth">{}{}</p>'.format(
        swatch(BY_WORD[depth["verdict"]]), escape(depth.get("sentence", "")))


MAP_SECTIONS = [picture_section, depth_section]


def map_page(document, options):
    """The page of a --map run, from its JSON document."""
    baseline = (options.get("baseline") or {}).get("verdicts")
    points = map_json.map_entries(document)
    counts = {}
    for _, _, entry in points:
        counts[entry["verdict"]] = counts.get(entry["verdict"], 0) + 1
    status = document.get("exit")
    notes = document.get("notes", [])
    if status == EXIT_FALSE_POSITIVE or status == EXIT_CANNOT_RUN:
        line = headline(status, counts, 0, [], notes[0] if notes else "")
    elif status == EXIT_NOT_LOOKING:
        line = "this setup did not look: it reacted at no point of the map"
    else:
        line = "this setup looks: " + ", ".join(
            ["{} of {} points caught".format(counts.get("caught", 0), len(points))]
            + ["{} {}".format(counts[v.word], v.word) for v in VERDICTS if v.word != "caught" and counts.get(v.word)])
    if baseline is not None and points:
        line += "; " + changes_words([(baseline[(probe, key)], entry["verdict"]) for probe, key, entry in points
                                      if baseline.get((probe, key), entry["verdict"]) != entry["verdict"]],
                                     options["baseline"])
    checker = document.get("checker") or []
    parts = [baseline_warning(options.get("baseline")),
             "<h1>heapmark-check --map: {}</h1>".format(command_words(" ".join(documents.quoted(w) for w in checker))),
             '<p class="headline" id="headline">{}</p>'.format(escape(line))]
    if points:
        # The picture draws the legend, its letters beside their colours.
        parts += [section(document, baseline) for section in MAP_SECTIONS]
    if notes:
        parts.append("<h2>Notes</h2><ul>{}</ul>".format("".join("<li>{}</li>".format(escape(n)) for n in notes)))
    # Where and when, after what the map found, as on the faults' page.
    parts += ["<h2>About this report</h2>", about_list(document.get("made", {}), options.get("baseline"), status)]
    return page("heapmark-check --map: " + " ".join(checker), "\n".join(parts))
