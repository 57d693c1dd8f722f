"""heapmark-check --format html opened in a real browser: Debian's Chromium,
headless, driven through its WebDriver by selenium (the system Python's).

Each class runs the command once per page it needs, on one cheap setup
(memcheck on a few faults, or on a few points of the map), writes the JSON
report of the same setup beside it, and reads the page as a reader would:
its headline, a row opened by keyboard, the filter, the marks of a
baseline, a map cell reached with Tab, and the pixels of a screenshot.

The browser is told not to reach out (the machine may have no network at
all), and starts in a profile of its own, removed afterwards.
"""

import collections
import ctypes.util
import glob
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import support
from heapmark_check import verdicts
from support import MEMCHECK
from test_picture import read_png

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select
    SELENIUM = None
except ImportError as error:
    SELENIUM = "missing module: selenium for {} ({}; Debian package python3-selenium)".format(sys.executable, error)

CHROMIUM = os.environ.get("HEAPMARK_CHROMIUM") or shutil.which("chromium")
CHROMEDRIVER = os.environ.get("HEAPMARK_CHROMEDRIVER") or shutil.which("chromedriver")
# Quiet and offline: no first-run pages, no updates, no sync, no QUIC probes.
FLAGS = ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--window-size=1200,1600", "--force-device-scale-factor=1", "--hide-scrollbars")
# caught, shown and silent under memcheck (tests/checkers/memcheck.test), and one with a twin of its own.
FAULTS = "leak,double-free,no-allocation,overflow-into-neighbour,use-after-reuse"
MAP_POINTS = ("--points", "write end+0..end+3", "--points", "read start-1")


def missing_browser():
    if SELENIUM:
        return SELENIUM
    for path, tool, package in ((CHROMIUM, "chromium", "chromium"), (CHROMEDRIVER, "chromedriver", "chromium-driver")):
        if not path or not os.path.exists(path):
            return "missing tool: {} (Debian package {})".format(tool, package)
    return None


def missing():
    if missing_browser():
        return missing_browser()
    if not shutil.which("valgrind"):
        return "missing tool: valgrind (Debian package valgrind)"
    return None


class Browser:
    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="heapmark-browser.")
        options = webdriver.ChromeOptions()
        for flag in FLAGS:
            options.add_argument(flag)
        options.add_argument("--user-data-dir=" + self.profile)
        options.binary_location = CHROMIUM
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)

    def open(self, path):
        self.driver.get("file://" + path)
        self.driver.get_log("performance")  # what opening it asked for, read by requests()
        return self.driver

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


def command(directory, *args, statuses=(0, 1)):
    run = subprocess.run([support.COMMAND] + list(args), cwd=directory, env=dict(os.environ, TMPDIR=directory),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    if run.returncode not in statuses:
        raise AssertionError("heapmark-check {} exited {}:\n{}".format(
            " ".join(args), run.returncode, run.stderr.decode()))
    return run


def visible(element):
    """Whether the element is rendered: checkVisibility knows the closed
    part of a <details>, which selenium's is_displayed does not."""
    return element.parent.execute_script(
        "return arguments[0].checkVisibility({visibilityProperty: true, contentVisibilityAuto: true})", element)


def shown(driver, selector):
    """The elements the selector finds that are rendered, asked in one call."""
    return driver.execute_script(
        "return Array.prototype.filter.call(document.querySelectorAll(arguments[0]), function (e) {"
        " return e.checkVisibility({visibilityProperty: true, contentVisibilityAuto: true}); })", selector)


def rate_counts(driver):
    """{verdict word: faults} of the faults' page's catch-rate bar, and the
    percentage caught it gives."""
    counts = {segment.get_attribute("data-verdict"): int(segment.get_attribute("data-count"))
              for segment in driver.find_elements(By.CSS_SELECTOR, "#rate .seg")}
    return counts, int(driver.find_element(By.CSS_SELECTOR, "#rate .figure").text.rstrip("%"))


def map_cells(driver):
    """[probe, place, words, left, top, width, height] of each cell of the
    map's picture on the page."""
    return driver.execute_script(
        "return Array.prototype.map.call(document.querySelectorAll('svg .cell'), function (e) {"
        " var r = e.getBoundingClientRect(); return [e.getAttribute('data-probe'), e.getAttribute('data-place'),"
        " e.getAttribute('aria-label'), r.left, r.top, r.width, r.height]; })")


def narrow(driver, width, height=800):
    """The page laid out as on a screen `width` pixels wide."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})


def rgb(colour):
    return tuple(int(colour[at:at + 2], 16) for at in (1, 3, 5))


class PageCase(unittest.TestCase):
    page = None

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="heapmark-html-test.")
        try:
            cls.make_pages()
            cls.browser = Browser()
        except BaseException:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def open(self, path):
        return self.browser.open(path)

    def requests(self):
        """The URLs the page asked the network layer for since it was opened."""
        urls = []
        for entry in self.browser.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message.get("method") == "Network.requestWillBeSent":
                urls.append(message["params"]["request"]["url"])
        return urls

    def assertCellsInTheirVerdictsColours(self):
        """Each cell of the map's picture, in a screenshot, in the colour of
        the verdict the JSON gives its point (self.verdict)."""
        driver = self.open(self.page)
        image = read_png(driver.get_screenshot_as_png())
        cells = map_cells(driver)
        self.assertTrue(cells)
        for probe, place, _, left, top, width, height in cells:
            # The cell's upper part: its letter, where it has one, sits low.
            x, y = int(left + width / 2), int(top) + 2
            self.assertEqual(image.pixel(x, y)[:3], rgb(verdicts.named(self.verdict(probe, place)).colour),
                             "{} {} at {},{}".format(probe, place, x, y))

    def assertOpensOffline(self, path):
        with open(path, encoding="utf-8") as file:
            text = file.read()
        self.assertIsNone(re.search(r"\b(https?|ftp|wss?)://|//[a-z0-9.-]+\.[a-z]{2,}/", text),
                          "the page names an address")
        driver = self.browser.driver
        driver.get_log("browser")
        driver.get_log("performance")
        driver.get("file://" + path)
        resources = driver.execute_script(
            "return performance.getEntriesByType('resource').map(function (e) { return e.name; })")
        self.assertEqual(resources, [], "the page fetched these")
        others = [url for url in self.requests() if url != "file://" + path]
        self.assertEqual(others, [], "the page asked for these")
        errors = [entry for entry in driver.get_log("browser") if entry["level"] in ("SEVERE", "WARNING")]
        self.assertEqual(errors, [], "the console says")


@unittest.skipIf(missing(), missing() or "")
class BrowserReportTest(PageCase):
    """The faults' page, against the JSON report of the same setup."""

    @classmethod
    def make_pages(cls):
        keep = os.path.join(cls.dir, "keep")
        setup = ["--only", FAULTS, "--expect", "leak,overflow-into-neighbour", "--"] + MEMCHECK
        json_run = command(cls.dir, "--format", "json", *setup)
        cls.json_status = json_run.returncode
        cls.report = json.loads(json_run.stdout)
        cls.page = os.path.join(cls.dir, "report.html")
        cls.html_run = command(cls.dir, "--format", "html", "--output", cls.page, "--keep", keep, *setup)
        cls.keep = keep
        # A baseline: last week's report, with two verdicts other than today's.
        old = json.loads(json_run.stdout)
        cls.edited = {"leak": "silent", "overflow-into-neighbour": "caught"}
        for name, word in cls.edited.items():
            assert old["faults"][name]["verdict"] != word, (name, word)
            old["faults"][name]["verdict"] = word
        baseline = os.path.join(cls.dir, "old.json")
        with open(baseline, "w") as file:
            json.dump(old, file)
        cls.compared = os.path.join(cls.dir, "compared.html")
        cls.compared_run = command(cls.dir, "--format", "html", "--output", cls.compared, "--baseline", baseline,
                                   *setup)

    def test_written_beside_the_text(self):
        self.assertEqual(self.html_run.returncode, self.json_status, self.html_run.stderr.decode())
        self.assertEqual(self.json_status, 1, "the expected overflow-into-neighbour is not caught by memcheck")
        self.assertIn("leak ", self.html_run.stdout.decode(), "the text table goes to standard output")

    def test_opens_offline_without_errors(self):
        self.assertOpensOffline(self.page)

    def test_headline_counts_are_the_json_reports(self):
        driver = self.open(self.page)
        headline = driver.find_element(By.ID, "headline").text
        counts, total = rate_counts(driver)
        expected = collections.Counter(entry["verdict"] for entry in self.report["faults"].values())
        self.assertEqual(counts, dict(expected), headline)
        self.assertIn("it catches {} of the {} faults".format(expected["caught"], len(self.report["faults"])),
                      headline)
        self.assertTrue(headline.endswith("."), headline)
        # Exit 1: the expected fault that was missed is named, before the rest, and first among the rows.
        self.assertIn("missed 1 of the faults it is expected to catch", headline)
        self.assertIn("overflow-into-neighbour", driver.find_element(By.ID, "missed").text)
        first = driver.find_elements(By.CSS_SELECTOR, "tr.fault")[0]
        self.assertEqual(first.get_attribute("data-fault"), "overflow-into-neighbour")

    def kept_statuses(self, pattern):
        statuses = []
        for path in sorted(glob.glob(os.path.join(self.keep, pattern + ".status"))):
            with open(path) as file:
                statuses.append(file.read().strip())
        self.assertTrue(statuses, pattern)
        return ", ".join(statuses)

    def test_opened_row_shows_words_and_twin_statuses(self):
        driver = self.open(self.page)
        # A twin of its own; the clean program as the twin, whose runs end otherwise than the fault's two.
        for fault, twin in (("overflow-into-neighbour", "overflow-into-neighbour.twin.*"),
                            ("double-free", "control.*")):
            row = driver.find_element(By.CSS_SELECTOR, 'tr.fault[data-fault="{}"]'.format(fault))
            cells = {key: row.find_element(By.CSS_SELECTOR, 'td[data-runs="{}"]'.format(key))
                     for key in ("fault", "twin", "plain")}
            self.assertFalse(visible(cells["twin"]), "a closed row shows its runs")
            summary = row.find_element(By.CSS_SELECTOR, "details.more > summary")
            summary.send_keys(Keys.ENTER)  # by keyboard, as a reader without a mouse opens it
            self.assertIsNotNone(row.find_element(By.CSS_SELECTOR, "details.more").get_attribute("open"))
            self.assertTrue(visible(cells["twin"]))
            for key, pattern in (("fault", fault + ".[0-9]*"), ("twin", twin), ("plain", fault + ".plain.*")):
                self.assertTrue(cells[key].text.endswith(self.kept_statuses(pattern)), (fault, key, cells[key].text))
            self.assertIn(self.report["faults"][fault]["says"], row.text)
        leak = driver.find_element(By.CSS_SELECTOR, 'tr.fault[data-fault="leak"]')
        leak.find_element(By.TAG_NAME, "summary").click()
        diff = leak.find_element(By.CSS_SELECTOR, "pre.diff").text
        self.assertRegex(diff, r"(?m)^\+ \[stderr\] .*definitely lost: 128 bytes in 1 blocks")
        self.assertRegex(diff, r"(?m)^- \[stderr\] .*All heap blocks were freed")

    def test_filter_not_caught(self):
        driver = self.open(self.page)
        driver.find_element(By.CSS_SELECTOR, 'input[name="show"][value="not-caught"]').click()
        left = {row.get_attribute("data-fault") for row in shown(driver, "tr.fault")}
        expected = {name for name, entry in self.report["faults"].items() if entry["verdict"] != "caught"}
        self.assertEqual(left, expected)
        self.assertTrue(expected and expected != set(self.report["faults"]))
        driver.find_element(By.CSS_SELECTOR, 'input[name="show"][value="all"]').click()
        self.assertEqual(len(shown(driver, "tr.fault")), len(self.report["faults"]))
        # Each choice says how many rows it shows.
        labels = {label.find_element(By.TAG_NAME, "input").get_attribute("value"): label.text
                  for label in driver.find_elements(By.CSS_SELECTOR, "#filter label")}
        self.assertEqual(labels["not-caught"], "not caught ({})".format(len(expected)))
        self.assertEqual(labels["all"], "all ({})".format(len(self.report["faults"])))

    def test_on_paper_every_row_shows_open(self):
        driver = self.open(self.page)
        driver.find_element(By.CSS_SELECTOR, 'input[name="show"][value="not-caught"]').click()
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
        try:
            self.assertEqual(shown(driver, "#filter"), [], "the filter is printed")
            rows = driver.find_elements(By.CSS_SELECTOR, "tr.fault")
            for row in rows:
                self.assertTrue(visible(row.find_element(By.CSS_SELECTOR, 'td[data-runs="fault"]')),
                                "a row is printed closed")
        finally:
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""})

    def test_baseline_marks_the_changed_faults_only(self):
        self.assertEqual(self.compared_run.returncode, self.json_status, self.compared_run.stderr.decode())
        driver = self.open(self.compared)
        marked = {}
        looks = {}
        for row in driver.find_elements(By.CSS_SELECTOR, "tr.fault"):
            marks = row.find_elements(By.CSS_SELECTOR, "td [data-change]")
            if marks:
                marked[row.get_attribute("data-fault")] = marks[0].text
                looks[marks[0].get_attribute("data-change")] = tuple(marks[0].value_of_css_property(name) for name in (
                    "color", "background-color", "border-top-color"))
        # Last week memcheck missed the leak (better now) and caught the overflow into the neighbour (worse now).
        self.assertEqual(marked, {"leak": "better: silent \u2192 caught",
                                  "overflow-into-neighbour": "worse: caught \u2192 silent"})
        self.assertEqual(set(looks), {"better", "worse"})
        self.assertTrue(all(a != b for a, b in zip(looks["better"], looks["worse"])), looks)
        headline = driver.find_element(By.ID, "headline").text
        self.assertRegex(headline, r"; 1 worse, 1 better since \d{4}-\d\d-\d\d\.$")
        about = driver.find_element(By.CSS_SELECTOR, "dl.about").text
        self.assertIn("the report of " + " ".join(MEMCHECK), about)
        driver.find_element(By.CSS_SELECTOR, 'input[name="show"][value="changed"]').click()
        self.assertEqual({row.get_attribute("data-fault") for row in shown(driver, "tr.fault")}, set(self.edited))

    def test_clean_program_quoted_where_the_words_are_its(self):
        # memcheck's "All heap blocks were freed" is gone from the leak's run: about the program, not a banner.
        clean = self.open(self.page).find_element(By.ID, "clean")
        self.assertIn("nothing reported", clean.text)
        self.assertIn("The checker says: " + self.report["control"]["says"], clean.text)
        self.assertNotIn("not about the program", clean.text)

    def rows(self, driver):
        return [row.get_attribute("data-fault") for row in driver.find_elements(By.CSS_SELECTOR, "tr.fault")]

    def test_sorts_by_fault_and_by_verdict(self):
        driver = self.open(self.page)
        written = self.rows(driver)
        self.assertNotEqual(written, sorted(written), "already in order: nothing to test")
        driver.find_element(By.XPATH, '//table[@id="faults"]//th[normalize-space()="fault"]/button').click()
        self.assertEqual(self.rows(driver), sorted(written))
        driver.find_element(By.XPATH, '//table[@id="faults"]//th[normalize-space()="verdict"]/button').click()
        # The faults to act on first: the expected one missed, then the silent, ..., the caught last.
        order = ["missed", "silent", "plain", "varies", "timeout", "not-run", "shown", "caught"]
        ranks = [order.index("missed" if name == "overflow-into-neighbour" else self.report["faults"][name]["verdict"])
                 for name in self.rows(driver)]
        self.assertEqual(ranks, sorted(ranks))
        self.assertNotEqual(ranks[0], ranks[-1])

    def test_reads_at_400_pixels(self):
        driver = self.browser.driver
        narrow(driver, 400)
        try:
            self.open(self.page)
            self.assertLessEqual(driver.execute_script("return document.documentElement.scrollWidth"), 400,
                                 "the page scrolls sideways")
            # No option broken at its hyphens: each word of the command on one line.
            for arg in driver.find_elements(By.CSS_SELECTOR, "dl.about .arg"):
                if arg.text.startswith("--"):
                    self.assertEqual(driver.execute_script("return arguments[0].getClientRects().length", arg), 1,
                                     arg.text)
            box = driver.find_element(By.CSS_SELECTOR, "div.scroll:has(> table.faults)")
            self.assertGreater(driver.execute_script("return arguments[0].scrollWidth - arguments[0].clientWidth",
                                                     box), 0, "the table fits: nothing to test")
            driver.execute_script("arguments[0].scrollIntoView(); arguments[0].scrollLeft = 10000", box)
            for name in driver.find_elements(By.CSS_SELECTOR, "tr.fault th.name"):
                self.assertAlmostEqual(driver.execute_script("return arguments[0].getBoundingClientRect().left", name),
                                       driver.execute_script("return arguments[0].getBoundingClientRect().left", box),
                                       delta=2, msg="a fault's name scrolls out of view")
        finally:
            driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def test_screenshot_swatches_in_their_verdicts_colours(self):
        driver = self.open(self.page)
        image = read_png(driver.get_screenshot_as_png())
        swatches = driver.execute_script(
            "return Array.prototype.map.call(document.querySelectorAll('[data-swatch]'), function (e) {"
            " var r = e.getBoundingClientRect(); return [e.getAttribute('data-swatch'), r.left, r.top, r.width,"
            " r.height, e.closest('tr.fault') ? e.closest('tr.fault').getAttribute('data-fault') : null]; })")
        seen = set()
        for word, left, top, width, height, fault in swatches:
            if top + height > image.height:
                continue
            if fault is not None:
                self.assertEqual(word, self.report["faults"][fault]["verdict"], fault)
            # Inside the border, clear of the letter in the middle.
            x, y = int(left) + 3, int(top) + 3
            self.assertEqual(image.pixel(x, y)[:3], rgb(verdicts.named(word).colour),
                             "{} swatch at {},{}".format(word, x, y))
            seen.add((word, fault is not None))
        self.assertEqual({word for word, _ in seen}, set(verdicts.WORDS), "the legend has every verdict")
        self.assertEqual({word for word, in_row in seen if in_row},
                         {entry["verdict"] for entry in self.report["faults"].values()})


@unittest.skipIf(missing(), missing() or "")
class BrowserMapTest(PageCase):
    """A map's page, against the map's JSON of the same setup."""

    @classmethod
    def make_pages(cls):
        setup = ["--map"] + list(MAP_POINTS) + ["--", "valgrind", "--error-exitcode=1"]
        # The JSON kept as a CI job keeps it for next week's --baseline: in a file, the text on standard output.
        kept = os.path.join(cls.dir, "map.json")
        cls.json_run = command(cls.dir, "--format", "json", "--output", kept, *setup)
        with open(kept) as file:
            cls.document = json.load(file)
        cls.page = os.path.join(cls.dir, "map.html")
        cls.html_run = command(cls.dir, "--format", "html", "--output", cls.page, *setup)
        old = json.loads(json.dumps(cls.document))
        old["map"]["write"]["end+1"]["verdict"] = "silent"
        baseline = os.path.join(cls.dir, "old-map.json")
        with open(baseline, "w") as file:
            json.dump(old, file)
        cls.compared = os.path.join(cls.dir, "compared-map.html")
        cls.compared_run = command(cls.dir, "--format", "html", "--output", cls.compared, "--baseline", baseline,
                                   *setup)

    def verdict(self, probe, place):
        return self.document["map"][probe][place]["verdict"]

    def test_opens_offline_without_errors(self):
        self.assertEqual(self.html_run.returncode, 0, self.html_run.stderr.decode())
        self.assertOpensOffline(self.page)

    def test_cell_reached_by_keyboard_says_place_and_verdict(self):
        driver = self.open(self.page)
        body = driver.find_element(By.TAG_NAME, "body")
        body.send_keys(Keys.TAB)
        active = None
        for _ in range(40):
            active = driver.switch_to.active_element
            if "cell" in (active.get_attribute("class") or ""):
                break
            active.send_keys(Keys.TAB)
        else:
            self.fail("Tab never reached a cell of the map")
        probe, place = active.get_attribute("data-probe"), active.get_attribute("data-place")
        words = active.get_attribute("aria-label")
        self.assertTrue(words.startswith("{} {}: {}".format(probe, place, self.verdict(probe, place))), words)
        self.assertEqual(driver.find_element(By.ID, "said").text, words, "the focused cell's words are not shown")
        self.assertEqual(active.find_element(By.TAG_NAME, "title").get_attribute("textContent"), words)
        self.assertEqual(driver.execute_script("return getComputedStyle(arguments[0]).strokeWidth", active), "3px",
                         "no visible focus on the cell")
        cells = {(c.get_attribute("data-probe"), c.get_attribute("data-place"))
                 for c in driver.find_elements(By.CSS_SELECTOR, "svg .cell")}
        points = {(probe, place) for probe, entries in self.document["map"].items() for place in entries}
        self.assertEqual(cells, points)

    def test_baseline_marks_the_changed_point_only(self):
        self.assertEqual(self.compared_run.returncode, 0, self.compared_run.stderr.decode())
        driver = self.open(self.compared)
        changed = [(item.get_attribute("data-probe"), item.get_attribute("data-place"),
                    item.find_element(By.CSS_SELECTOR, ".point").text)
                   for item in driver.find_elements(By.CSS_SELECTOR, "#changed li")]
        self.assertEqual(changed, [("write", "end+1", "write end+1: silent \u2192 {}".format(
            self.verdict("write", "end+1")))])
        labels = [c.get_attribute("aria-label") for c in driver.find_elements(By.CSS_SELECTOR, "svg .cell")]
        self.assertEqual([label for label in labels if "changed since" in label][0].split(":")[0], "write end+1")
        self.assertEqual(len([label for label in labels if "changed since" in label]), 1)

    def test_screenshot_cells_in_their_verdicts_colours(self):
        self.assertCellsInTheirVerdictsColours()

    def test_json_written_with_output(self):
        self.assertEqual(self.json_run.returncode, 0, self.json_run.stderr.decode())
        self.assertRegex(self.json_run.stdout.decode(), r"(?m)^write past the end +\S+ end\+0")
        self.assertEqual(set(self.document["map"]["write"]), {"end+0", "end+1", "end+2", "end+3"})

    def test_picture_is_one_stop_of_tab(self):
        driver = self.open(self.page)
        cells = driver.find_elements(By.CSS_SELECTOR, "svg .cell")
        self.assertEqual([cell.get_attribute("data-place") for cell in cells if cell.get_attribute("tabindex") == "0"],
                         [cells[0].get_attribute("data-place")], "Tab stops at more than one cell")
        driver.find_element(By.CSS_SELECTOR, "a.skip").send_keys(Keys.TAB)
        for _ in range(3):  # the zoom's buttons
            if "cell" in (driver.switch_to.active_element.get_attribute("class") or ""):
                break
            driver.switch_to.active_element.send_keys(Keys.TAB)
        first = driver.switch_to.active_element
        self.assertEqual(first.get_attribute("data-place"), cells[0].get_attribute("data-place"))
        first.send_keys(Keys.ARROW_RIGHT)
        self.assertEqual(driver.switch_to.active_element.get_attribute("data-place"),
                         cells[1].get_attribute("data-place"))
        driver.switch_to.active_element.send_keys(Keys.END)
        self.assertEqual(driver.switch_to.active_element.get_attribute("data-place"),
                         cells[-1].get_attribute("data-place"))
        driver.switch_to.active_element.send_keys(Keys.TAB)
        self.assertNotIn("cell", driver.switch_to.active_element.get_attribute("class") or "",
                         "a second Tab stays in the picture")
        # The skip link leads past the picture.
        target = driver.find_element(By.CSS_SELECTOR, "a.skip").get_attribute("href").split("#")[1]
        self.assertTrue(driver.execute_script(
            "return document.querySelector('.picture').compareDocumentPosition(document.getElementById(arguments[0]))"
            " & Node.DOCUMENT_POSITION_FOLLOWING", target))

    def test_one_legend_and_one_announcement(self):
        driver = self.open(self.page)
        self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "ul.legend"), [], "a legend beside the picture's")
        self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "[aria-live]"), [], "a cell is announced twice")
        self.assertEqual(driver.find_element(By.ID, "said").get_attribute("aria-hidden"), "true")

    def test_zoom_and_no_sideways_scroll_at_400_pixels(self):
        driver = self.browser.driver
        narrow(driver, 400)
        try:
            self.open(self.page)
            self.assertLessEqual(driver.execute_script("return document.documentElement.scrollWidth"), 400,
                                 "the page scrolls sideways")
            box = driver.find_element(By.CSS_SELECTOR, ".picture")
            self.assertGreater(driver.execute_script("return arguments[0].scrollWidth", box), 400,
                               "the picture is squeezed, not in a box that scrolls")
            width = map_cells(driver)[0][5]
            driver.find_element(By.CSS_SELECTOR, '#zoom button[data-times="4"]').click()
            self.assertAlmostEqual(map_cells(driver)[0][5], 4 * width, delta=0.5)
            self.assertLessEqual(driver.execute_script("return document.documentElement.scrollWidth"), 400)
        finally:
            driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


@unittest.skipIf(missing_browser(), missing_browser() or "")
class BrowserMapChangesTest(PageCase):
    """A whole map's page against a baseline it differs from at 326 points,
    as after an upgrade of the checker: the changes listed as the map's text
    lists its points, a run of neighbours a line. No checker (env): every
    point is the program's own ending, quick to map."""

    @classmethod
    def make_pages(cls):
        kept = os.path.join(cls.dir, "map.json")
        command(cls.dir, "--map", "--format", "json", "--output", kept, "--", "env", statuses=(3,))
        with open(kept) as file:
            cls.document = json.load(file)
        old = json.loads(json.dumps(cls.document))
        # Last week's checker caught every write past the end and the reads nearest before the start, showed
        # the writes before it (worse now), and read past the end as `varies` (changed, neither better nor worse).
        cls.flipped = set()
        for probe, chosen, word in (("write", lambda place: place.startswith("end+"), "caught"),
                                    ("write", lambda place: place.startswith("start-"), "shown"),
                                    ("read", lambda place: place.startswith("end+"), "varies"),
                                    ("read", lambda place: place.startswith("start-"), "caught")):
            for place, entry in old["map"][probe].items():
                if chosen(place) and entry["verdict"] != word and len(cls.flipped) < 326:
                    entry["verdict"] = word
                    cls.flipped.add((probe, place))
        assert len(cls.flipped) == 326, len(cls.flipped)
        baseline = os.path.join(cls.dir, "old.json")
        with open(baseline, "w") as file:
            json.dump(old, file)
        cls.page = os.path.join(cls.dir, "compared.html")
        command(cls.dir, "--map", "--format", "html", "--output", cls.page, "--baseline", baseline, "--", "env",
                statuses=(3,))

    def test_326_changes_in_fewer_than_40_lines(self):
        driver = self.open(self.page)
        listed = driver.find_element(By.ID, "changed")
        lines = [line for line in listed.text.splitlines() if line.strip()]
        self.assertLess(len(lines), 40, "\n".join(lines))
        self.assertLess(listed.size["height"], 40 * 30)
        # The runs hold the changed points and no other.
        covered = set()
        for item in listed.find_elements(By.TAG_NAME, "li"):
            probe, places = item.get_attribute("data-probe"), item.get_attribute("data-place")
            low, _, high = places.partition("..")
            order = {place: at for at, place in enumerate(
                sorted(self.document["map"][probe], key=lambda p: picture_position(p)))}
            inside = [place for place, at in order.items() if order[low] <= at <= order[high or low]]
            covered.update((probe, place) for place in inside)
            self.assertRegex(item.find_element(By.CSS_SELECTOR, ".point").text,
                             r"^{} {}: [a-z-]+ \u2192 [a-z-]+$".format(probe, re.escape(places)))
        self.assertEqual(covered, self.flipped)

    def test_worse_and_changed_marked_apart(self):
        driver = self.open(self.page)
        marks = {}
        for item in driver.find_elements(By.CSS_SELECTOR, "#changed li"):
            old, new = re.search(r": ([a-z-]+) \u2192 ([a-z-]+)$", item.find_element(By.CSS_SELECTOR, ".point").text
                                 ).groups()
            mark = item.find_element(By.CSS_SELECTOR, "[data-change]")
            marks.setdefault((old, new), set()).add((mark.text, mark.value_of_css_property("color")))
        self.assertEqual({word for word, _ in marks[("caught", "silent")]}, {"worse"})
        self.assertEqual({word for word, _ in marks[("varies", "silent")]}, {"changed"})
        self.assertNotEqual(marks[("caught", "silent")], marks[("varies", "silent")])


def picture_position(place):
    """A byte place's byte, counted from the block's start."""
    side, sign, distance = re.match(r"(start|end)([+-])(\d+)$", place).groups()
    return (0 if side == "start" else 128) + (int(distance) if sign == "+" else -int(distance))


def missing_electric_fence():
    if missing_browser():
        return missing_browser()
    if not ctypes.util.find_library("efence"):
        return "missing library: libefence (Debian package electric-fence)"
    return None


@unittest.skipIf(missing_electric_fence(), missing_electric_fence() or "")
class BrowserSizesTest(PageCase):
    """A map's page at other block sizes (--sizes), against the JSON of the
    same setup: Electric Fence, whose guard page leaves the first bytes past
    a 13-byte block unguarded and none past a 24-byte one."""

    @classmethod
    def make_pages(cls):
        setup = ["--map", "--sizes", "13,24", "--points", "write end+0..end+4", "--points", "read end+0..end+4",
                 "--", "env", "LD_PRELOAD=" + ctypes.util.find_library("efence")]
        cls.document = json.loads(command(cls.dir, "--format", "json", *setup).stdout)
        cls.page = os.path.join(cls.dir, "sizes.html")
        cls.html_run = command(cls.dir, "--format", "html", "--output", cls.page, *setup)

    def verdict(self, probe, key):
        place, size = key.split("@")
        return self.document["map"]["sizes"][size][probe][place]["verdict"]

    def test_opens_offline_without_errors(self):
        self.assertEqual(self.html_run.returncode, 0, self.html_run.stderr.decode())
        self.assertOpensOffline(self.page)

    def test_every_cell_says_its_size_place_and_verdict(self):
        driver = self.open(self.page)
        cells = map_cells(driver)
        points = {(probe, "{}@{}".format(place, size)) for size, probes in self.document["map"]["sizes"].items()
                  for probe in ("write", "read") for place in probes[probe]}
        self.assertEqual({(probe, key) for probe, key, *_ in cells}, points)
        for probe, key, words, *_ in cells:
            place, size = key.split("@")
            self.assertTrue(words.startswith("{} {} of a {}-byte block: {}".format(
                probe, place, size, self.verdict(probe, key))), words)
        # What the map found: both verdicts at 13 bytes, caught at once at 24.
        self.assertEqual(self.verdict("write", "end+0@13"), "silent")
        self.assertEqual(self.verdict("write", "end+4@13"), "caught")
        self.assertEqual(self.verdict("write", "end+0@24"), "caught")

    def test_screenshot_cells_in_their_verdicts_colours(self):
        self.assertCellsInTheirVerdictsColours()


@unittest.skipIf(missing_electric_fence(), missing_electric_fence() or "")
class BrowserElectricFenceTest(PageCase):
    """Electric Fence on every fault, as a user first meets its page, and
    compared with a report of another checker (glibc's MALLOC_PERTURB_),
    which is refused unless asked for and then warned about first."""

    @classmethod
    def make_pages(cls):
        checker = ["--", "env", "LD_PRELOAD=" + ctypes.util.find_library("efence")]
        cls.page = os.path.join(cls.dir, "efence.html")
        kept = os.path.join(cls.dir, "efence.json")
        command(cls.dir, "--format", "json", "--output", kept, *checker)
        with open(kept) as file:
            cls.report = json.load(file)
        command(cls.dir, "--format", "html", "--output", cls.page, *checker)
        cls.other = os.path.join(cls.dir, "perturb.json")
        with open(cls.other, "w") as file:
            file.write(command(cls.dir, "--format", "json", "--", "env", "MALLOC_PERTURB_=165",
                               statuses=(0, 3)).stdout.decode())
        cls.refused_page = os.path.join(cls.dir, "refused.html")
        cls.refused = command(cls.dir, "--format", "html", "--output", cls.refused_page, "--baseline", cls.other,
                              *checker, statuses=(64,))
        cls.compared = os.path.join(cls.dir, "compared.html")
        command(cls.dir, "--format", "html", "--output", cls.compared, "--baseline", cls.other,
                "--baseline-other-setup", *checker)

    def test_first_screen_names_the_faults_not_caught(self):
        driver = self.open(self.page)  # 1200 wide: the first screen is its top 800 pixels
        named = {}
        for chip in driver.find_elements(By.CSS_SELECTOR, "#not-caught a"):
            box = driver.execute_script("return arguments[0].getBoundingClientRect()", chip)
            if box["bottom"] <= 800:
                fault = chip.get_attribute("href").split("#")[1]
                self.assertIn(fault, chip.text)
                named[fault] = chip.find_element(By.CSS_SELECTOR, "[data-swatch]").get_attribute("data-swatch")
        missed = {name for name, entry in self.report["faults"].items() if entry["verdict"] != "caught"}
        self.assertIn("silent", {self.report["faults"][name]["verdict"] for name in missed})
        self.assertEqual(named, {name: self.report["faults"][name]["verdict"] for name in missed})
        counts, percent = rate_counts(driver)
        caught = sum(1 for entry in self.report["faults"].values() if entry["verdict"] == "caught")
        self.assertEqual(percent, round(100 * caught / len(self.report["faults"])))
        self.assertEqual(counts, dict(collections.Counter(e["verdict"] for e in self.report["faults"].values())))
        bar = driver.find_element(By.CSS_SELECTOR, "#rate .bar")
        self.assertLess(driver.execute_script("return arguments[0].getBoundingClientRect().bottom", bar), 800)

    def test_fault_anchor_scrolls_to_its_row(self):
        driver = self.browser.driver
        last = list(self.report["faults"])[-1]
        for fault in (last, "leak"):
            driver.get("about:blank")
            driver.get("file://{}#{}".format(self.page, fault))
            row = driver.find_element(By.ID, fault)
            self.assertEqual(row.get_attribute("data-fault"), fault)
            top, bottom, height = driver.execute_script(
                "var r = arguments[0].getBoundingClientRect(); return [r.top, r.bottom, innerHeight]", row)
            # Within a pixel: the browser scrolls a long page to a fraction of one.
            self.assertTrue(-1 < top and bottom <= height + 1, "{}'s row is at {}..{} px".format(fault, top, bottom))
            self.assertGreater(driver.execute_script("return window.scrollY"), 0)
            self.assertIsNotNone(row.find_element(By.CSS_SELECTOR, "details.more").get_attribute("open"))

    def test_reads_without_script(self):
        driver = self.browser.driver
        driver.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": True})
        try:
            driver.get("about:blank")
            driver.get("file://{}#{}".format(self.page, "leak"))
            self.assertEqual(len(shown(driver, "tr.fault")), len(self.report["faults"]))
            self.assertEqual(shown(driver, "#filter"), [], "a filter that cannot work is shown")
            self.assertEqual(len(shown(driver, "#not-caught a")),
                             sum(1 for entry in self.report["faults"].values() if entry["verdict"] != "caught"))
            top = driver.execute_script("return document.getElementById('leak').getBoundingClientRect().top")
            self.assertLess(abs(top), 2, "#leak does not lead to its row")
            self.assertFalse(driver.execute_script("return !!document.querySelector('button.sort')"))
        finally:
            driver.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": False})

    def test_clean_program_drawn_as_the_good_outcome(self):
        driver = self.open(self.page)
        clean = driver.find_element(By.ID, "clean")
        self.assertEqual(self.report["control"]["verdict"], "silent")
        self.assertIn("nothing reported", clean.text)
        self.assertEqual(clean.find_elements(By.CSS_SELECTOR, "[data-swatch]"), [], "drawn as a missed fault")
        silent = "rgb({}, {}, {})".format(*rgb(verdicts.named("silent").colour))
        for element in [clean] + clean.find_elements(By.CSS_SELECTOR, "*"):
            self.assertNotEqual(element.value_of_css_property("background-color"), silent)
        # The banner is named as the checker's line on every run, not as words about the program.
        banner = clean.find_element(By.CSS_SELECTOR, "q.banner").text
        self.assertTrue(banner.startswith("Electric Fence"), banner)
        self.assertIn("not about the program", clean.text)
        self.assertNotIn(banner, "\n".join(e.text for e in driver.find_elements(By.CSS_SELECTOR, "tr.fault .says")))

    def test_baseline_of_another_checker_refused(self):
        self.assertIn("--baseline {}: not this setup: its checker is `env MALLOC_PERTURB_=165`".format(self.other),
                      self.refused.stderr.decode())
        self.assertFalse(os.path.exists(self.refused_page), "a page was written")

    def test_baseline_of_another_checker_warned_about_first(self):
        driver = self.open(self.compared)
        first = driver.find_element(By.CSS_SELECTOR, "main > *")
        self.assertEqual(first.get_attribute("id"), "baseline-warning")
        self.assertIn("its checker is `env MALLOC_PERTURB_=165`", first.text)
        self.assertEqual(driver.execute_script("return arguments[0].getBoundingClientRect().top", first) // 100, 0,
                         "the warning is not at the top")


def missing_malloc_debug():
    if missing_browser():
        return missing_browser()
    if not ctypes.util.find_library("c_malloc_debug"):
        return "missing library: libc_malloc_debug (Debian package libc6, 2.34 or later)"
    return None


@unittest.skipIf(missing_malloc_debug(), missing_malloc_debug() or "")
class BrowserRulesTest(PageCase):
    """glibc's MALLOC_CHECK_=3, whose `free(): invalid pointer` is caught on a
    double free (the run without it says otherwise) and plain on the release
    of an address inside the block (the run without it says the same); and
    the same report drawn again (--from) with a twin's lines that differ from
    the fault's in whitespace alone, or cut short."""

    @classmethod
    def make_pages(cls):
        kept = os.path.join(cls.dir, "check.json")
        setup = ["--only", "double-free,invalid-free-interior", "--", "env",
                 "LD_PRELOAD=" + ctypes.util.find_library("c_malloc_debug"), "MALLOC_CHECK_=3"]
        command(cls.dir, "--format", "json", "--output", kept, *setup)
        with open(kept) as file:
            cls.report = json.load(file)
        cls.page = os.path.join(cls.dir, "check.html")
        command(cls.dir, "--format", "html", "--output", cls.page, *setup)
        edited = json.loads(json.dumps(cls.report))
        edited["faults"]["double-free"]["differs"] = {
            "missing": [["stderr", "heap: 128 bytes  in use"], ["stderr", "a line only the twin has"]],
            "new": [["stderr", "heap: 128 bytes in use"], ["stdout", "begin app1"]]}
        edited["faults"]["invalid-free-interior"]["differs"] = {
            "missing": [["program", "begin app1begin app2"]], "new": [["program", "begin app1"]]}
        drawn = os.path.join(cls.dir, "edited.json")
        with open(drawn, "w") as file:
            json.dump(edited, file)
        cls.diffs = os.path.join(cls.dir, "diffs.html")
        command(cls.dir, "--from", drawn, "--format", "html", "--output", cls.diffs)

    def test_same_words_each_row_says_its_rule(self):
        self.assertEqual({name: (entry["verdict"], entry["says"]) for name, entry in self.report["faults"].items()},
                         {"double-free": ("caught", "free(): invalid pointer"),
                          "invalid-free-interior": ("plain", "free(): invalid pointer")})
        driver = self.open(self.page)
        rules = {row.get_attribute("data-fault"): row.find_element(By.CSS_SELECTOR, ".rule").text
                 for row in driver.find_elements(By.CSS_SELECTOR, "tr.fault")}
        self.assertRegex(rules["double-free"], r"^caught by the checker's words: .*the run without the checker"
                         r" \(signal SIGABRT\) does not print them")
        self.assertRegex(rules["invalid-free-interior"], r"^plain by the words: the run without the checker prints"
                         r" them too")

    def test_near_lines_drawn_with_their_difference(self):
        driver = self.open(self.diffs)
        # The second space of two is the difference: shown as a mark.
        for fault, gone, new, why in (("double-free", "heap: 128 bytes \u00b7in use", "heap: 128 bytes in use",
                                       "whitespace only"),
                                      ("invalid-free-interior", "begin app1begin\u00b7app2", "begin app1",
                                       "one of them cut short")):
            row = driver.find_element(By.ID, fault)
            row.find_element(By.CSS_SELECTOR, "details.more > summary").click()
            diff = row.find_element(By.CSS_SELECTOR, "pre.diff")
            lines = diff.text.splitlines()
            at = next(n for n, line in enumerate(lines) if line.startswith("- ") and "[{}]".format(
                "stderr" if fault == "double-free" else "program") in line)
            # The pair is drawn together, the gone line's text with its whitespace shown, the new one after it.
            self.assertTrue(lines[at].endswith(gone), lines)
            self.assertTrue(lines[at + 1].startswith("+ ") and new in lines[at + 1] and why in lines[at + 1], lines)
            self.assertTrue(diff.find_elements(By.TAG_NAME, "mark"), "the difference is not marked")
        marks = [mark.text for mark in driver.find_element(By.ID, "invalid-free-interior").find_elements(
            By.CSS_SELECTOR, "pre.diff mark")]
        self.assertEqual(marks, ["begin\u00b7app2"])
        marks = [mark.text for mark in driver.find_element(By.ID, "double-free").find_elements(
            By.CSS_SELECTOR, "pre.diff mark")]
        self.assertEqual(marks, ["\u00b7"])

    def test_weakness_class_beside_the_fault(self):
        driver = self.open(self.diffs)
        chip = driver.find_element(By.CSS_SELECTOR, '#not-caught a[href="#invalid-free-interior"]')
        self.assertIn("invalid-free-interior (CWE-761)", chip.text)
        # Each fault's record names its weakness class, which the JSON report carries too.
        for fault, cwe in (("invalid-free-interior", "CWE-761"), ("double-free", "CWE-415")):
            self.assertEqual(self.report["faults"][fault]["cwe"], cwe)
            self.assertEqual(driver.find_element(By.CSS_SELECTOR, "#{} .cwe".format(fault)).text, cwe)


@unittest.skipIf(missing_browser(), missing_browser() or "")
class BrowserProjectPageTest(PageCase):
    """The project's page of every checker (docs/report.html), as committed."""

    @classmethod
    def make_pages(cls):
        cls.page = str(pathlib.Path(__file__).resolve().parents[2] / "docs" / "report.html")

    def test_opens_offline_without_errors(self):
        self.assertOpensOffline(self.page)

    def test_filters_by_checker_and_by_fault(self):
        driver = self.open(self.page)
        cases = [row.get_attribute("data-case")
                 for row in driver.find_elements(By.CSS_SELECTOR, "table.matrix tr[data-case]")]
        self.assertIn("memcheck", cases)
        Select(driver.find_element(By.ID, "pick-checker")).select_by_value("memcheck")
        Select(driver.find_element(By.ID, "pick-fault")).select_by_value("leak")
        self.assertEqual([row.get_attribute("data-case") for row in shown(driver, "table.matrix tr[data-case]")],
                         ["memcheck"])
        cells = shown(driver, "table.matrix tr[data-case] td[data-fault]")
        self.assertEqual([cell.get_attribute("data-fault") for cell in cells], ["leak"])
        swatches = cells[0].find_elements(By.CSS_SELECTOR, "[data-swatch]")
        self.assertEqual([swatch.get_attribute("data-swatch") for swatch in swatches],
                         ["caught"], "memcheck's declared verdict on leak (tests/checkers/memcheck.test)")
        words = shown(driver, 'section[data-case="memcheck"] table.words tr[data-fault]')
        self.assertEqual({row.get_attribute("data-fault") for row in words}, {"leak"})
        self.assertIn("definitely lost: 128 bytes in 1 blocks", words[0].text)
        self.assertEqual(shown(driver, 'section[data-case="asan"]'), [])

    def summary(self, driver):
        """{case: {column heading: cell text}} of the summary, in its rows' order."""
        heads = [th.text.strip() for th in driver.find_elements(By.CSS_SELECTOR, "#summary thead th")]
        rows = collections.OrderedDict()
        for row in driver.find_elements(By.CSS_SELECTOR, "#summary tbody tr"):
            cells = row.find_elements(By.CSS_SELECTOR, "th, td")
            rows[row.get_attribute("data-case")] = dict(zip(heads, (cell.text for cell in cells)))
        return rows

    def test_rows_carry_their_settings(self):
        driver = self.open(self.page)
        summary = self.summary(driver)
        matrix = [row.get_attribute("data-case")
                  for row in driver.find_elements(By.CSS_SELECTOR, "table.matrix tr[data-case]")]
        self.assertEqual(list(summary), matrix, "a case of the matrix has no summary row")
        setting = "the setting that shapes its verdicts"
        for case, cells in summary.items():
            self.assertTrue(cells[setting], case)
            section = driver.find_element(By.ID, "case-" + case)
            self.assertIn(cells[setting].split(";")[0], section.find_element(By.CSS_SELECTOR, "p.setting").text, case)
        # The leak check asan runs without, and the row that has it.
        self.assertIn("ASAN_OPTIONS=detect_leaks=0", summary["asan"][setting])
        self.assertIn("lsan", summary["asan"][setting])
        self.assertIn("detect_leaks=1", summary["lsan"][setting])
        # The counts are the matrix's: a cell's first swatch is the shared build's.
        for case, cells in summary.items():
            swatches = [cell.find_elements(By.CSS_SELECTOR, "[data-swatch]")[0].get_attribute("data-swatch")
                        for cell in driver.find_elements(
                            By.CSS_SELECTOR, 'table.matrix tr[data-case="{}"] td[data-fault]'.format(case))]
            for word in ("caught", "shown", "silent"):
                self.assertEqual(int(cells[word]), swatches.count(word), (case, word))
        # A case's name leads to its row.
        driver.find_element(By.CSS_SELECTOR, '#summary a[href="#case-asan"]').click()
        top = driver.execute_script("return document.getElementById('case-asan').getBoundingClientRect().top")
        self.assertLess(abs(top), 2, "the link does not bring asan's row to the top")

    def test_summary_sorts(self):
        driver = self.open(self.page)
        written = self.summary(driver)
        self.assertNotEqual([int(c["silent"]) for c in written.values()],
                            sorted(int(c["silent"]) for c in written.values()), "already in order: nothing to test")
        button = driver.find_element(By.XPATH, '//table[@id="summary"]//th[normalize-space()="silent"]/button')
        button.click()
        silent = [int(cells["silent"]) for cells in self.summary(driver).values()]
        self.assertEqual(silent, sorted(silent))
        button.click()
        silent = [int(cells["silent"]) for cells in self.summary(driver).values()]
        self.assertEqual(silent, sorted(silent, reverse=True))
        self.assertEqual(driver.find_element(By.XPATH, '//table[@id="summary"]//th[normalize-space()="silent"]')
                         .get_attribute("aria-sort"), "descending")
        depth = driver.find_element(By.XPATH,
                                    '//table[@id="summary"]//th[starts-with(normalize-space(), "reuse")]/button')
        depth.click()
        depths = [int(row.find_elements(By.TAG_NAME, "td")[4].get_attribute("data-value"))
                  for row in driver.find_elements(By.CSS_SELECTOR, "#summary tbody tr")]
        self.assertEqual(depths, sorted(depths))
        self.assertGreater(depths[-1], 100000, "memcheck's and asan's depths are in the hundreds of thousands")
        driver.find_element(By.XPATH, '//table[@id="summary"]//th[normalize-space()="case"]/button').click()
        self.assertEqual(list(self.summary(driver)), sorted(written))

    def test_labels_stay_in_view_at_400_pixels(self):
        driver = self.browser.driver
        narrow(driver, 400)
        try:
            self.open(self.page)
            self.assertLessEqual(driver.execute_script("return document.documentElement.scrollWidth"), 400,
                                 "the page scrolls sideways")
            for table in ("summary", "matrix"):
                box = driver.find_element(By.CSS_SELECTOR, "div.scroll:has(> table.{})".format(table))
                self.assertGreater(driver.execute_script(
                    "return arguments[0].scrollWidth - arguments[0].clientWidth", box), 0,
                    "the {} fits: nothing to test".format(table))
                driver.execute_script("arguments[0].scrollIntoView(); arguments[0].scrollLeft = 10000", box)
                label = box.find_element(By.CSS_SELECTOR, 'tbody tr th.case, tr[data-case] th.case')
                left = driver.execute_script("return arguments[0].getBoundingClientRect().left", label)
                box_left = driver.execute_script("return arguments[0].getBoundingClientRect().left", box)
                self.assertAlmostEqual(left, box_left, delta=2, msg="{}'s labels scroll out of view".format(table))
                # The label is drawn on top of the cells it passes over.
                x, y = driver.execute_script("var r = arguments[0].getBoundingClientRect();"
                                             " return [r.left + 5, r.top + r.height / 2];", label)
                self.assertTrue(driver.execute_script(
                    "return arguments[0].contains(document.elementFromPoint(arguments[1], arguments[2]))", label, x, y))
        finally:
            driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


if __name__ == "__main__":
    unittest.main()
