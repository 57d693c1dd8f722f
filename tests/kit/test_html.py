"""--format html's options as users give them: the list of formats that
--help, the manual page and docs/heapmark-check.md give is the registry's
(report.FORMATS), each format refused where it has no report, and --baseline refuses, as a usage error that says why,
any file that is not an earlier JSON report of the same kind of run. The
page itself is looked at in a browser (browser_test.py)."""

import html
import json
import os
import pathlib
import re

from support import Case
from heapmark_check import report

ROOT = pathlib.Path(__file__).resolve().parents[2]


class FormatListTest(Case):
    def test_every_list_is_the_registry(self):
        formats = list(report.FORMATS)
        of_faults = [name for name in formats if report.FORMATS[name].faults]
        map_only = [name for name in formats if not report.FORMATS[name].faults]
        man = (ROOT / "man" / "heapmark-check.1").read_text()
        listed = re.search(r'^\.BR \\-\\-format " ([a-z|]+)"$', man, re.MULTILINE)
        self.assertIsNotNone(listed, "the manual page has no --format line")
        self.assertEqual(listed.group(1).split("|"), formats, "man/heapmark-check.1")
        docs = (ROOT / "docs" / "heapmark-check.md").read_text()
        listed = re.search(r"^\| `--format ([a-z\\|]+)` \|.*with `--map`, also (.*) \|$", docs, re.MULTILINE)
        self.assertIsNotNone(listed, "docs/heapmark-check.md has no --format row")
        self.assertEqual(listed.group(1).split("\\|"), of_faults, "docs/heapmark-check.md")
        self.assertEqual(re.findall(r"`([a-z]+)`", listed.group(2)), map_only, "docs/heapmark-check.md, --map")
        run = self.run_check("--help")
        self.assertStatus(run, 0)
        helped = " ".join(run.out.split())
        self.assertIn("{{{}}}".format(",".join(formats)), helped)
        for name in formats:
            self.assertIn("{} ({})".format(name, report.FORMATS[name].help), helped)

    def test_each_format_refused_where_it_has_no_report(self):
        """A format without a class for the faults, or for the map, is a
        usage error there that names the formats there are."""
        for name, format in report.FORMATS.items():
            for of_map, writes in ((False, format.faults), (True, format.map)):
                with self.subTest(name, map=of_map):
                    run = self.run_check(*(["--map"] if of_map else []), "--format", name, "--",
                                         "/nonexistent/checker")
                    if writes:
                        self.assertStatus(run, 4)
                        self.assertIn("was not found", run.err)
                    else:
                        self.assertStatus(run, 64)
                        self.assertIn("--format {}".format(name), run.err)


class BaselineOptionTest(Case):
    def write(self, name, content):
        path = os.path.join(self.scratch.dir, name)
        with open(path, "w") as file:
            file.write(content if isinstance(content, str) else json.dumps(content))
        return path

    def test_refused_with_the_reason(self):
        faults = {"schema": 1, "checker": ["true"], "exit": 0, "faults": {"leak": {"verdict": "caught"}}}
        a_map = {"schema": 1, "checker": ["true"], "exit": 0, "map": {"write": {"end+0": {"verdict": "caught"}}}}
        cases = [
            ("missing", None, [], "No such file"),
            ("not JSON", "<html></html>", [], "not JSON"),
            ("JSON of something else", {"faults": {}}, [], "no schema or checker"),
            ("a map's report for the faults", a_map, [], "the report of a --map run"),
            ("the faults' report for a map", faults, ["--map"], "the report of a faults' run"),
            ("a word no verdict", dict(faults, faults={"leak": {"verdict": "found"}}), [], "leak has no verdict"),
            ("not with the HTML page", faults, ["--format", "json"], "goes with --format html"),
        ]
        for what, content, options, says in cases:
            with self.subTest(what):
                path = os.path.join(self.scratch.dir, "absent.json") if content is None else self.write(
                    what.replace(" ", "-") + ".json", content)
                if "--format" not in options:
                    options = options + ["--format", "html"]
                run = self.run_check(*options, "--baseline", path, "--", "true")
                self.assertStatus(run, 64)
                self.assertIn("--baseline", run.err)
                self.assertIn(says, run.err)
                if "json" in options:
                    self.assertEqual(json.loads(run.out)["exit"], 64)
                else:
                    self.assertEqual(run.out, "")

    def test_another_setup_refused_unless_asked(self):
        # The setup: the checker command, the programs' build, the faults.
        # --only leak, under a checker that is not there (the command stops once the options are read), as
        # installed: the baseline differs in one of them each.
        same = {"schema": 1, "checker": ["/nonexistent/checker"], "exit": 0, "faults": {"leak": {"verdict": "caught"}}}
        cases = [
            ("another checker", dict(same, checker=["valgrind", "--leak-check=full"]), [],
             "its checker is `valgrind --leak-check=full`, this run's `/nonexistent/checker`"),
            ("another build", dict(same, made={"command": "heapmark-check --build 'g++ -O0' --only leak -- x"}), [],
             "its programs were built with `g++ -O0`, this run's as installed"),
            ("this build, another", dict(same, made={"command": "heapmark-check --only leak -- x"}),
             ["--build", "clang++ -O1"], "its programs were built as installed, this run's with `clang++ -O1`"),
            ("other faults", dict(same, faults={"double-free": {"verdict": "caught"}}), [],
             "its faults are not this run's (only in it: double-free; only in this run: leak)"),
            ("another map checker", {"schema": 1, "checker": ["env"], "exit": 0,
                                     "map": {"write": {"end+0": {"verdict": "caught"}}}}, ["--map"],
             "its checker is `env`, this run's `/nonexistent/checker`"),
        ]
        for what, content, options, says in cases:
            with self.subTest(what):
                path = self.write(what.replace(" ", "-") + ".json", content)
                only = [] if "--map" in options else ["--only", "leak"]
                run = self.run_check(*options, *only, "--format", "html", "--baseline", path, "--",
                                     "/nonexistent/checker")
                self.assertStatus(run, 64)
                self.assertIn("not this setup: " + says, run.err)
                # Asked for, it is compared: the command goes on to look for its checker.
                run = self.run_check(*options, *only, "--format", "html", "--baseline", path,
                                     "--baseline-other-setup", "--", "/nonexistent/checker")
                self.assertStatus(run, 4)
        path = self.write("same.json", same)
        self.assertStatus(self.run_check("--only", "leak", "--format", "html", "--baseline", path, "--",
                                         "/nonexistent/checker"), 4)
        run = self.run_check("--format", "html", "--baseline-other-setup", "--", "true")
        self.assertStatus(run, 64)
        self.assertIn("--baseline-other-setup: only with --baseline", run.err)

    def test_output_with_the_map_in_every_format(self):
        # Each of the map's formats goes to --output's file and the map's
        # text to standard output; the JSON kept so is a later --baseline.
        setup = ("--map", "--points", "write end+0", "--points", "read start-1")
        kept = {}
        for name in report.MAP_FORMATS:
            with self.subTest(name):
                path = os.path.join(self.scratch.dir, "map." + name)
                run = self.run_check(*setup, "--format", name, "--output", path, "--", "env")
                self.assertStatus(run, 3)
                self.assertRegex(run.out, r"(?m)^write past the end +silent end\+0$")
                self.assertIn("2 points: 2 silent", run.out)
                kept[name] = pathlib.Path(path).read_text()
                if name == "text":
                    self.assertEqual(kept[name], run.out)
        self.assertEqual(json.loads(kept["json"])["map"]["write"]["end+0"]["verdict"], "silent")
        self.assertTrue(kept["html"].startswith("<!DOCTYPE html>"))
        self.assertIn("<svg", kept["svg"][:200])
        page = os.path.join(self.scratch.dir, "compared.html")
        run = self.run_check(*setup, "--format", "html", "--output", page, "--baseline",
                             os.path.join(self.scratch.dir, "map.json"), "--", "env")
        self.assertStatus(run, 3)
        self.assertIn('id="changed"', pathlib.Path(page).read_text())

    def test_the_map_page_shows_the_depth_and_each_size(self):
        # A map's page in words and cells: the depth's sentence (a map with a
        # depth once broke the page), and with --sizes a cell a byte at each
        # size and each size's depth; its JSON, as --baseline, is taken.
        page = os.path.join(self.scratch.dir, "map.html")
        run = self.run_check("--map", "--points", "depth read", "--points", "write end+0", "--format", "html",
                             "--output", page, "--", "env")
        self.assertStatus(run, 3)
        text = pathlib.Path(page).read_text()
        self.assertIn('<p id="depth">', text)
        self.assertIn("the allocator hands the address back at once", text)
        json_path = os.path.join(self.scratch.dir, "sizes.json")
        sized = ("--map", "--sizes", "13,4097", "--points", "depth read", "--points", "write end+0")
        run = self.run_check(*sized, "--format", "json", "--", "env")
        pathlib.Path(json_path).write_text(run.out)
        run = self.run_check(*sized, "--format", "html", "--output", page, "--baseline", json_path, "--", "env")
        self.assertStatus(run, 3)
        text = pathlib.Path(page).read_text()
        for size in ("13", "4097"):
            self.assertIn('data-probe="write" data-place="end+0@{}"'.format(size), text)
            self.assertRegex(text, r'<tr><th scope="row">{}</th><td>.*?the allocator hands the address back at'
                             r' once'.format(size))
        self.assertIn("No point changed.", text)


class HtmlStatusTest(Case):
    """The headline says truly what each exit status means for the setup,
    whether the page goes to standard output or, with --output, to a file."""

    def headline(self, page):
        match = re.search(r'<p class="headline" id="headline">(.*?)</p>', page)
        self.assertIsNotNone(match, "the page has no headline")
        return html.unescape(match.group(1))

    def test_every_exit_status(self):
        table = [
            (["--", "heapmark-no-such-checker"], 4, "This setup could not run: the checker `heapmark-no-such-checker`"
             " was not found on PATH."),
            (["--", "sh", "-c", '"$0"; echo "reported" >&2; exit 1', "{}"], 2,
             "This setup reports the clean program: a false positive"),
            (["--only", "leak,double-free", "--", "env"], 3,
             "This setup did not look: it reacted to no fault; it catches 0 of the 2 faults, leaves 1 to end as"
             " without it (it is plain) and is silent on 1."),
        ]
        for args, status, says in table:
            for output in (False, True):
                with self.subTest(args=args, output=output):
                    out = os.path.join(self.scratch.dir, "page.html")
                    run = self.run_check("--format", "html", *(["--output", out] if output else []), *args)
                    self.assertStatus(run, status)
                    if output:
                        with open(out) as file:
                            page = file.read()
                        os.remove(out)
                    else:
                        page = run.out
                    self.assertIn(says, self.headline(page))
                    self.assertIn("<dt>exit status</dt><dd>{}</dd>".format(status), page)
                    self.assertIsNone(re.search(r"https?://", page))
                    self.assertNothingLeft()
