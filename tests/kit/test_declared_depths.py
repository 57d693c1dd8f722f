"""The DEPTH lines of the checker cases as the maps' test reads them
(declared_maps.py) and holds them against a measured depth; the places it
measures again where a case's MAP-EDGE line says the block may lie at the
edge of the allocator's mapped memory, told from a real map's runs; and the
README's table of depths as depth_table.py prints it: imported as modules."""

import json
import unittest

from support import Case

from heapmark_check import map_points
from heapmark_check.verdicts import CAUGHT, SILENT
from heapmark_tools import declared_maps, depth_table


def measured(each, verdict="silent"):
    return {"access": "read", "each": each, "verdict": verdict, "says": ""}


class DeclaredDepthTest(unittest.TestCase):
    def test_lines_read(self):
        text = ("# DEPTH: read silent 156251\n"
                "# DEPTH: write silent 7813 with valgrind => valgrind --freelist-vol=1000000\n"
                "# DEPTH: read caught 200..5000\n"
                "# DEPTH: read silent >4000000\n")
        depths = declared_maps.declared_depths(text, "case.test")
        self.assertEqual([(d.access, d.verdict.word, d.least, d.most, d.limit, d.setting) for d in depths], [
            ("read", "silent", 156251, 156251, None, None),
            ("write", "silent", 7813, 7813, None, ("valgrind", ["valgrind", "--freelist-vol=1000000"])),
            ("read", "caught", 200, 5000, None, None),
            ("read", "silent", None, None, 4000000, None)])
        for bad in ("# DEPTH: poke silent 1", "# DEPTH: read silently 1", "# DEPTH: read silent",
                    "# DEPTH: read silent 10..5", "# DEPTH: read silent 1 with valgrind", "# DEPTH: read silent x"):
            with self.assertRaises(ValueError, msg=bad):
                declared_maps.declared_depths(bad + "\n", "case.test")

    def test_held_against_the_measurement(self):
        exact, span, held = declared_maps.declared_depths(
            "# DEPTH: read silent 7813\n# DEPTH: read silent 200..5000\n# DEPTH: read silent >100\n", "case.test")
        cases = [(exact, measured([7813, 7813]), None),
                 (exact, measured([7813, 7814]), "declared 7813 releases, measured [7813, 7814]"),
                 (exact, measured([7813], "caught"), "declared silent, measured caught"),
                 (exact, measured([None]), "declared 7813 releases, measured [None]"),
                 (exact, measured([">4000000"]), "declared 7813 releases, measured ['>4000000']"),
                 (exact, None, "no depth measured"),
                 (span, measured([200, 4999]), None),
                 (span, measured([199, 300]), "declared 200..5000 releases, measured [199, 300]"),
                 (held, measured([">100"]), None),
                 (held, measured([100]), "declared not back within 100 releases, measured [100]")]
        for depth, entry, wrong in cases:
            with self.subTest(line=depth.line, entry=entry):
                self.assertEqual(depth.wrong(entry), wrong)

    def test_a_setting_changes_one_word_of_the_checker(self):
        command = ["heapmark-check", "--map", "--", "env", "ASAN_OPTIONS=detect_leaks=0", "{}"]
        self.assertEqual(declared_maps.with_setting(command, ("ASAN_OPTIONS=detect_leaks=0", ["ASAN_OPTIONS=a:b"])),
                         ["heapmark-check", "--map", "--", "env", "ASAN_OPTIONS=a:b", "{}"])
        self.assertEqual(declared_maps.with_setting(command, None), command)
        # Only the checker's words, after `--`, are changed.
        with self.assertRaises(ValueError):
            declared_maps.with_setting(command, ("--map", ["--map", "-j", "1"]))


# A checker that ends the write probe's run at start-17 by SIGSEGV and says
# nothing (an access to memory the allocator never mapped), says a word of
# its own before the same end at start-18, and runs the probe as it is at
# any other place.
EDGE_CHECKER = ["sh", "-c", 'case "$*" in *start-17*) kill -SEGV $$ ;;'
                ' *start-18*) echo "checker: write before the block" >&2; kill -SEGV $$ ;; esac; exec "$@"', "sh", "{}"]


class MapEdgeTest(Case):
    def test_a_run_ended_by_the_system_alone_is_measured_again(self):
        run = self.run_check("--map", "--format", "json", "--points", "write start-19..start-17", "--",
                             *EDGE_CHECKER)
        self.assertStatus(run, 0)
        document = json.loads(run.out)
        place = map_points.place
        declared = {"write": {place("start-17"): SILENT, place("start-18"): SILENT, place("start-19"): SILENT}}
        # The checker's words make start-18 a catch to answer for, and
        # start-19 holds: only start-17 is measured again.
        again = declared_maps.edge_points(declared, document)
        self.assertEqual(again, {"write": {place("start-17"): SILENT}})
        self.assertEqual(declared_maps.disagreements(declared_maps.without(declared, again), document),
                         ["write start-18: declared silent, measured caught: checker: write before the block"])
        # A place declared caught is the catch it says, whatever ended it.
        self.assertEqual(declared_maps.edge_points({"write": {place("start-17"): CAUGHT}}, document), {})

    def test_at_each_size(self):
        def entry(verdict, says):
            return {"verdict": verdict, "says": says, "runs": []}

        edge, words = "signal SIGSEGV, and not a word", "Scudo ERROR: corrupted chunk header"
        document = {"map": {"sizes": {"13": {"write": {"end+3": entry("varies", edge), "end+4": entry("caught", words)},
                                             "read": {"end+3": entry("caught", "signal SIGBUS, and not a word")}},
                                      "129": {"write": {"end+3": entry("silent", "")}}}}}
        place = map_points.place
        declared = {13: {"write": {place("end+3"): SILENT, place("end+4"): SILENT}, "read": {place("end+3"): SILENT}},
                    129: {"write": {place("end+3"): SILENT}}}
        again = declared_maps.size_edge_points(declared, document)
        self.assertEqual(again, {13: {"write": {place("end+3"): SILENT}, "read": {place("end+3"): SILENT}}})
        self.assertEqual(declared_maps.size_disagreements(declared_maps.sizes_without(declared, again), document),
                         ["size 13: write end+4: declared silent, measured caught: " + words])

    def test_the_reason_line(self):
        self.assertIsNone(declared_maps.edge_reason("# MAP: write silent start-1\n"))
        self.assertEqual(declared_maps.edge_reason("# MAP-EDGE: the block may be its region's first chunk\n"),
                         "the block may be its region's first chunk")


class DepthTableTest(unittest.TestCase):
    def test_rows(self):
        data = {"runs": 2, "limit": 4000000, "rows": {
            "memcheck": {"rounds": [measured([156251, 156251]), measured([156251, 156251])]},
            "random": {"rounds": [measured([300, 900]), measured([450, 600])]},
            "duma": {"rounds": [measured([">4000000", ">4000000"])] * 2},
            "slow": {"rounds": [measured([None, None], "timeout")] * 2},
            "hwasan": {"not_measured": "not run on this machine: no arm64"}}}
        for row in data["rows"].values():
            row["provenance"] = {"measured": "2026-12-15 10:00 UTC", "machine": "M", "versions": {"libc6": "1"}}
        table = depth_table.render(data).splitlines()
        self.assertEqual(table[0], "Measured 2026-12-15 on M: 2 rounds of `tools/run checker_maps --depths`, 2 runs"
                         " each, every run's count below (each row's versions in `docs/depths.json`).")
        self.assertEqual(table[4:], [
            "| `duma` | not within 4,000,000 | more than 512,000,000 | no read: the address never came back |",
            "| `memcheck` | 156,251 | 20,000,128 | silent |",
            "| `random` | 300 to 900 | 38,400 to 115,200 | silent |",
            "| `slow` | no count told |  | timeout |",
            "", "Not measured:", "", "- `hwasan`: not run on this machine: no arm64"])


if __name__ == "__main__":
    unittest.main()
