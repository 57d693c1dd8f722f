#!/usr/bin/env python3
"""Checks that what the documentation points at exists.

In README.md, docs/*.md and bench/README.md: every relative link resolves to
a file or directory of the repository, and its #anchor to a heading of the
target (GitHub's heading slugs) or an HTML id. In those and in the manual page
(man/*.1.in): every repository path a command or the text names exists
(tests/..., bench/..., cmake/..., docs/..., src/..., man/..., .ci/...), a
build/NAME/... path names a configure preset (other build/ paths are outputs),
and every `--preset NAME` is a preset of the kind its command takes, in
CMakePresets.json. Placeholders (NAME, <target>, *) match anything.

Prints each broken one as FILE:LINE: ...; exits 1 if there is any.
--self-test runs the checker on tests/docs/fixtures/doc_links/ and compares what it
reports with the fixture's expected.txt.
"""

import argparse
import glob
import json
import os
import re
import sys
import unicodedata
import urllib.parse
from pathlib import Path

MARKDOWN = ["README.md", "docs/*.md", "bench/README.md"]
MANUAL_PAGES = ["man/*.1.in"]

# Top-level directories a repository path in the text starts with; any other
# top-level directory of the checkout counts as well.
PATH_ROOTS = {"tests", "bench", "cmake", "docs", "src", "man", ".ci", "build"}

# Directories under build/ that are no preset's: bench/run builds and writes
# its figures in build/bench, tests/run its logs in build/logs.
BUILD_DIRS_NOT_PRESETS = {"bench", "logs"}

# A placeholder path component: NAME, PRESET, <target>, or one holding a glob.
PLACEHOLDER = re.compile(r"^[A-Z][A-Z_]{2,}$|<[^>]*>|\*|\.\.\.")

PRESET_KINDS = {
    "configure": "configurePresets",
    "build": "buildPresets",
    "test": "testPresets",
    "package": "packagePresets",
    "workflow": "workflowPresets",
}


class Problems:
    def __init__(self, root):
        self.root = root
        self.found = []
        self.counts = {"link": 0, "path": 0, "preset": 0}

    def add(self, path, line, message):
        self.found.append((path.relative_to(self.root).as_posix(), line, message))

    def lines(self):
        return [f"{p}:{n}: {m}" for p, n, m in sorted(set(self.found), key=lambda f: (f[0], f[1], f[2]))]


# ---------------------------------------------------------------- headings


def github_slug(text):
    """The anchor GitHub gives a heading: its rendered text in lower case,
    without punctuation or symbols (but keeping '-' and '_'), each space a
    '-'."""
    text = re.sub(r"<[^>]+>", "", text)  # inline HTML
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)  # links and images: their text
    text = re.sub(r"(?<![\w`])_{1,2}(\S(?:.*?\S)?)_{1,2}(?![\w`])", r"\1", text)  # _emphasis_
    slug = []
    for char in text.strip().lower():
        category = unicodedata.category(char)
        if char in "-_" or category[0] in "LNM":
            slug.append(char)
        elif char == " ":
            slug.append("-")
    return "".join(slug)


def strip_code_spans(line):
    """The line with each inline code span replaced by spaces of its length,
    and the spans themselves, as (column, text)."""
    spans = []
    out = []
    i = 0
    while i < len(line):
        if line[i] == "`":
            run = len(line[i:]) - len(line[i:].lstrip("`"))
            end = line.find("`" * run, i + run)
            # The closing run must be exactly as long as the opening one.
            while end != -1 and line[end + run:end + run + 1] == "`":
                end = line.find("`" * run, end + run + 1)
            if end != -1:
                spans.append((i, line[i + run:end]))
                out.append(" " * (end + run - i))
                i = end + run
                continue
            out.append(line[i:i + run])
            i += run
            continue
        out.append(line[i])
        i += 1
    return "".join(out), spans


FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")


def markdown_parts(text):
    """Splits a Markdown file into (line number, kind, text) pieces, kind being
    'prose' (with code spans blanked out), 'code' (a span, or a fenced block's
    line with its continuation lines joined) or 'heading'/'setext' lines."""
    parts = []
    fence = None
    pending = None  # a code line ending in a backslash, with its number
    lines = text.split("\n")
    for number, line in enumerate(lines, 1):
        if fence:
            if re.match(r"^ {0,3}" + re.escape(fence[0]) + "{" + str(len(fence)) + r",}\s*$", line):
                fence = None
                continue
            if pending:
                pending = (pending[0], pending[1] + " " + line)
            else:
                pending = (number, line)
            if pending[1].rstrip().endswith("\\"):
                pending = (pending[0], pending[1].rstrip()[:-1])
                continue
            parts.append((pending[0], "code", pending[1]))
            pending = None
            continue
        m = FENCE.match(line)
        if m:
            fence = m.group(1)
            continue
        prose, spans = strip_code_spans(line)
        parts.append((number, "prose", prose))
        parts.extend((number, "code", span) for _, span in spans)
    return parts


def anchors_of(path, cache={}):
    """The anchors a Markdown file has: GitHub's slugs of its headings
    (repeats numbered -1, -2 ...) and the ids and names of its HTML."""
    if path in cache:
        return cache[path]
    text = path.read_text(encoding="utf-8")
    anchors = set()
    seen = {}

    def heading(title):
        slug = github_slug(title)
        if slug in seen:
            seen[slug] += 1
            anchors.add(f"{slug}-{seen[slug]}")
        else:
            seen[slug] = 0
            anchors.add(slug)

    fence = None
    previous = ""
    for line in text.split("\n"):
        m = FENCE.match(line)
        if fence:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence):
                fence = None
            previous = ""
            continue
        if m:
            fence = m.group(1)
            previous = ""
            continue
        atx = re.match(r"^ {0,3}#{1,6}(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$", line)
        if atx:
            heading(atx.group(1) or "")
            previous = ""
            continue
        if previous.strip() and re.match(r"^ {0,3}(=+|-+)[ \t]*$", line) and not re.match(
            r"^ {0,3}([-*+]|\d+[.)])(\s|$)|^ {0,3}(>|\|)", previous
        ):
            heading(previous.strip())
            previous = ""
            continue
        for attribute in re.finditer(r"""\b(?:id|name)\s*=\s*["']([^"']+)["']""", line):
            anchors.add(attribute.group(1))
        previous = line
    cache[path] = anchors
    return anchors


# ------------------------------------------------------------------- links

LINK = re.compile(
    r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]"  # [text], one level of nested brackets
    r"\(\s*(<[^>]*>|[^\s()]*(?:\([^\s()]*\)[^\s()]*)*)"  # (destination
    r"(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)"  # "title")
)
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
HREF = re.compile(r"""\b(?:href|src)\s*=\s*["']([^"']+)["']""")


def check_link(problems, root, doc, number, target):
    target = target.strip()
    if target.startswith("<") and target.endswith(">"):
        target = target[1:-1]
    if not target or re.match(r"^[A-Za-z][A-Za-z0-9+.-]*:", target) or target.startswith("//"):
        return  # another site, or mail
    problems.counts["link"] += 1
    path_part, _, anchor = target.partition("#")
    path_part = urllib.parse.unquote(path_part.split("?")[0])
    anchor = urllib.parse.unquote(anchor)
    if path_part:
        resolved = (root / path_part.lstrip("/")) if path_part.startswith("/") else (doc.parent / path_part)
        resolved = Path(os.path.normpath(resolved))
        if root not in resolved.parents and resolved != root:
            problems.add(doc, number, f"link {target}: outside the repository")
            return
        if not resolved.exists():
            problems.add(doc, number, f"link {target}: no such file or directory")
            return
    else:
        resolved = doc
    if not anchor:
        return
    if resolved.is_dir():
        resolved = resolved / "README.md"
        if not resolved.exists():
            problems.add(doc, number, f"link {target}: a directory without README.md has no anchors")
            return
    if resolved.suffix.lower() in (".md", ".markdown"):
        anchors = anchors_of(resolved)
        if anchor not in anchors:
            where = resolved.relative_to(root).as_posix()
            problems.add(doc, number, f"link {target}: no heading with the anchor #{anchor} in {where}")
        return
    lines = re.fullmatch(r"L(\d+)(?:-L(\d+))?", anchor)
    if lines:
        count = len(resolved.read_text(encoding="utf-8", errors="replace").split("\n"))
        if max(int(n) for n in lines.groups() if n) > count:
            problems.add(doc, number, f"link {target}: the file has {count} lines")
        return
    problems.add(doc, number, f"link {target}: only Markdown files have heading anchors")


# ------------------------------------------------------- paths and presets


def path_pattern(root):
    roots = set(PATH_ROOTS)
    roots.update(p.name for p in root.iterdir() if p.is_dir() and p.name != ".git")
    names = "|".join(re.escape(r) for r in sorted(roots, key=len, reverse=True))
    # A path starts the word (after a space, quote, '=', ':' or '('), maybe
    # after ./ or $PWD/; an absolute path or a longer one that merely
    # contains such a directory is not the repository's.
    return re.compile(r"(?<![\w./$-])(?:\./|\$PWD/|\$\{PWD\}/)?((?:" + names + r")/[\w.<>*/+@-]*)")


def check_paths(problems, root, presets, doc, number, text, pattern):
    for m in pattern.finditer(text):
        path = m.group(1).rstrip(".")
        parts = [p for p in path.split("/") if p]
        if not parts:
            continue
        problems.counts["path"] += 1
        if parts[0] == "build":
            # Outputs; but build/NAME/ is a preset's binary directory, and so
            # is the build/NAME that cmake --build or --install or ctest is given.
            binary_dir = re.search(r"(--install|--build|--test-dir|-B)(\s+|=)?$", text[: m.start()].rstrip())
            if len(parts) > 1 and (path.count("/") > 1 or path.endswith("/") or binary_dir):
                name = parts[1]
                if not PLACEHOLDER.search(name) and name not in BUILD_DIRS_NOT_PRESETS:
                    if name not in presets["configure"]:
                        problems.add(doc, number, f"path {path}: {name} is not a configure preset in CMakePresets.json")
            continue
        # Up to the first "...", with placeholders as wildcards.
        kept = []
        for part in parts:
            if part == "...":
                break
            kept.append("*" if re.fullmatch(r"[A-Z][A-Z_]{2,}", part) else re.sub(r"<[^>]*>", "*", part))
        pattern_path = "/".join(kept)
        if any(ch in pattern_path for ch in "*?["):
            if not glob.glob(str(root / pattern_path)):
                problems.add(doc, number, f"path {path}: nothing matches")
        elif not (root / pattern_path).exists():
            problems.add(doc, number, f"path {path}: no such file or directory")
        elif path.endswith("/") and not (root / pattern_path).is_dir():
            problems.add(doc, number, f"path {path}: not a directory")


PRESET_OPTION = re.compile(r"--preset(?:=|\s+)([^\s;&|)`'\"]+)")


def preset_kind(command):
    words = command.split()
    tools = [w for w in words if os.path.basename(w) in ("cmake", "ctest", "cpack")]
    tool = os.path.basename(tools[0]) if tools else "cmake"
    if tool == "ctest":
        return "test"
    if tool == "cpack":
        return "package"
    if "--build" in words:
        return "build"
    if "--workflow" in words:
        return "workflow"
    return "configure"


def check_presets(problems, presets, doc, number, text):
    # Each command of a pipeline or list on its own.
    for command in re.split(r"&&|\|\||[;|\n]", text):
        for m in PRESET_OPTION.finditer(command):
            name = m.group(1)
            if PLACEHOLDER.search(name):
                continue
            problems.counts["preset"] += 1
            kind = preset_kind(command[: m.start()])
            if name not in presets[kind]:
                problems.add(doc, number, f"--preset {name}: no {kind} preset of that name in CMakePresets.json")


def load_presets(root):
    """The presets of CMakePresets.json and of the files it includes, by kind."""
    presets = {kind: set() for kind in PRESET_KINDS}
    pending, seen = [root / "CMakePresets.json"], set()
    while pending:
        path = pending.pop()
        if path in seen or not path.exists():
            continue
        seen.add(path)
        data = json.loads(path.read_text(encoding="utf-8"))
        pending.extend(path.parent / included for included in data.get("include", []))
        for kind, key in PRESET_KINDS.items():
            presets[kind].update(p["name"] for p in data.get(key, []) if not p.get("hidden"))
    return presets


def roff_text(line):
    """A manual page's source line as it reads."""
    for escape, plain in ((r"\-", "-"), (r"\e", "\\"), (r"\~", " "), (r"\%", ""), (r"\&", ""), (r"\|", ""),
                          (r"\(lq", '"'), (r"\(rq", '"')):
        line = line.replace(escape, plain)
    return re.sub(r"\\f[BIRP]", "", line)


def check_tree(root):
    root = Path(os.path.abspath(root))
    problems = Problems(root)
    presets = load_presets(root)
    pattern = path_pattern(root)
    docs = sorted({Path(p) for g in MARKDOWN for p in glob.glob(str(root / g))})
    manuals = sorted({Path(p) for g in MANUAL_PAGES for p in glob.glob(str(root / g))})
    for doc in docs:
        for number, kind, text in markdown_parts(doc.read_text(encoding="utf-8")):
            if kind == "prose":
                for m in LINK.finditer(text):
                    check_link(problems, root, doc, number, m.group(1))
                for m in HREF.finditer(text):
                    check_link(problems, root, doc, number, m.group(1))
                m = REFERENCE.match(text)
                if m:
                    check_link(problems, root, doc, number, m.group(1))
                # A link's destination is checked as a link only.
                text = HREF.sub(" ", REFERENCE.sub(" ", LINK.sub(" ", text)))
            check_paths(problems, root, presets, doc, number, text, pattern)
            check_presets(problems, presets, doc, number, text)
    for manual in manuals:
        for number, line in enumerate(manual.read_text(encoding="utf-8").split("\n"), 1):
            if line.startswith('.\\"'):
                continue
            text = roff_text(line)
            check_paths(problems, root, presets, manual, number, text, pattern)
            check_presets(problems, presets, manual, number, text)
    return problems, len(docs) + len(manuals)


def self_test(fixtures):
    problems, _ = check_tree(fixtures)
    got = problems.lines()
    expected_file = fixtures / "expected.txt"
    expected = [entry for entry in expected_file.read_text(encoding="utf-8").split("\n")
                if entry and not entry.startswith("#")]
    missed = [entry for entry in expected if entry not in got]
    extra = [entry for entry in got if entry not in expected]
    for line in missed:
        print(f"not reported, though expected: {line}")
    for line in extra:
        print(f"reported, though not expected: {line}")
    if missed or extra:
        print(f"self-test failed: see {expected_file}")
        return 1
    print(f"self-test passed: the {len(expected)} broken ones of the fixture reported, nothing else")
    return 0


def main():
    here = Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=str(here.parent), help="the checkout to check (default: this one)")
    parser.add_argument("--self-test", action="store_true",
                        help="check tests/docs/fixtures/doc_links/ and compare with its expected.txt")
    args = parser.parse_args()
    if args.self_test:
        return self_test(here / "fixtures" / "doc_links")
    problems, files = check_tree(args.root)
    for line in problems.lines():
        print(line)
    c = problems.counts
    summary = f"{c['link']} relative links, {c['path']} repository paths and {c['preset']} presets in {files} files"
    if problems.found:
        print(f"{len(problems.lines())} broken, of {summary}")
        return 1
    print(f"all resolve: {summary}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
