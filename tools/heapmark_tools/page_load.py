#!/usr/bin/python3
"""Measures how long the page of every checker (docs/report.html) takes to
open in headless Chromium, driven through its WebDriver by the system
Python's selenium (Debian packages chromium, chromium-driver and
python3-selenium): each load a fresh navigation, its time the page's own
navigation timing (from the start of the navigation to the end of the load
event, parsing, style, layout and the page's script included), and the
median and range over the loads. Prints one line to paste under
bench/README.md's table, with the date, the machine, the versions and the
1-minute load around it.

  tools/run page_load [--loads N] [PAGE]
"""

import argparse
import datetime
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

from heapmark_tools.checker_cost import installed, machine

ROOT = pathlib.Path(__file__).resolve().parents[2]

FLAGS = ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--window-size=1200,1600")


def main(argv):
    parser = argparse.ArgumentParser(description="Times docs/report.html's load in headless Chromium.")
    parser.add_argument("--loads", type=int, default=10)
    parser.add_argument("page", nargs="?", type=pathlib.Path, default=ROOT / "docs" / "report.html")
    options = parser.parse_args(argv)
    page = options.page.resolve()
    profile = tempfile.mkdtemp(prefix="heapmark-page-load.")
    chrome = webdriver.ChromeOptions()
    for flag in FLAGS + ("--user-data-dir=" + profile,):
        chrome.add_argument(flag)
    chrome.binary_location = shutil.which("chromium")
    load_before = os.getloadavg()[0]
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=chrome)
    try:
        version = driver.capabilities.get("browserVersion", "?")
        times = []
        for _ in range(options.loads):
            driver.get("about:blank")
            driver.get(page.as_uri())
            times.append(driver.execute_script(
                "var n = performance.getEntriesByType('navigation')[0]; return n.loadEventEnd - n.startTime;"))
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    load_after = os.getloadavg()[0]
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL).stdout.decode().strip() or "?"
    print("{} UTC | {} | {} bytes | {:.0f} ms ({:.0f}-{:.0f}) over {} loads | Chromium {} (chromium {}, "
          "chromium-driver {}, python3-selenium {}) | {} | 1-minute load {:.1f}-{:.1f} | commit {}".format(
              datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M"), page.name,
              page.stat().st_size, statistics.median(times), min(times), max(times), len(times), version,
              installed("chromium"), installed("chromium-driver"), installed("python3-selenium"), machine(),
              min(load_before, load_after), max(load_before, load_after), commit))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
