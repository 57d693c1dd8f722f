"""The map's own rules (kit/heapmark_check/probemap.py), imported as a
module: the grid, the reuse series' end, ranges merged and read back, and
the text and JSON forms."""

import json
import random
import unittest

import support  # noqa: F401  (puts the kit on the path)
from heapmark_check import probemap
from heapmark_check.verdicts import CAUGHT, PLAIN, NOT_RUN, SILENT, VARIES, Outcome

Place = probemap.Place


class GridTest(unittest.TestCase):
    def test_sides(self):
        before, inside, past = (probemap.grid(side) for side in probemap.SIDES)
        # Every byte within 64 of the block, then 2^k-1, 2^k, 2^k+1 out to 2^20.
        self.assertEqual([str(p) for p in before[:3]], ["start-1", "start-2", "start-3"])
        self.assertEqual([str(p) for p in before[63:68]], ["start-64", "start-65", "start-127", "start-128",
                                                           "start-129"])
        self.assertEqual(str(before[-1]), "start-1048577")
        self.assertEqual([str(p) for p in inside[:2] + inside[-1:]], ["start+0", "start+1", "start+127"])
        self.assertEqual([str(p) for p in past[62:67]], ["end+62", "end+63", "end+64", "end+65", "end+127"])
        self.assertEqual(str(past[-1]), "end+1048577")
        self.assertEqual((len(before), len(inside), len(past)), (107, 128, 108))
        for side in (before, inside, past):
            distances = [p.distance for p in side]
            self.assertEqual(distances, sorted(set(distances)), "nearest first, no place twice")
        self.assertNotIn(Place("before", 66), before)
        self.assertNotIn(Place("past", 66), past)
        # The map measures the places around the block; a place inside is
        # for --points only.
        self.assertEqual(probemap.places(), before + past)
        self.assertEqual(probemap.every_place(), before + inside + past)

    def test_places_read_back(self):
        for point in probemap.every_place():
            self.assertEqual(probemap.place(str(point)), point)
        self.assertEqual(Place("past", 0).position, 128)
        self.assertEqual(Place("before", 1).position, -1)
        for wrong in ("start+128", "start-0", "end-1", "end+01", "end+", "middle+3", "start+-1", "end+1x"):
            with self.assertRaises(ValueError, msg=wrong):
                probemap.place(wrong)

    def test_twin_place(self):
        # The twin's access is the nearest byte inside the block.
        self.assertEqual(probemap.twin_place(Place("before", 1048577)), Place("inside", 0))
        self.assertEqual(probemap.twin_place(Place("past", 0)), Place("inside", 127))
        self.assertEqual(probemap.twin_place(Place("inside", 5)), Place("inside", 0))


def outcome(word):
    return Outcome({"caught": CAUGHT, "silent": SILENT, "plain": PLAIN, "not-run": NOT_RUN}[word], word + " here")


class ReuseSeriesTest(unittest.TestCase):
    def test_next_count(self):
        cases = [([], 0), (["caught"], 1), (["caught", "caught"], 10), (["silent"], None),
                 (["caught", "plain", "silent"], None), (["caught"] * 9, None), (["not-run"], None),
                 (["caught", "not-run"], None)]
        for words, expected in cases:
            self.assertEqual(probemap.next_count([outcome(w) for w in words]), expected, words)
        self.assertEqual(probemap.next_count([outcome("caught")], (0, 100)), 100)

    def test_sentence(self):
        counts = probemap.REUSE_COUNTS
        cases = [
            (["caught"] * 6 + ["silent"],
             "a released block stays caught for at least 10000 same-size allocations, and is silent after 100000"),
            (["caught"] * 9,
             "a released block stays caught for at least 10000000 same-size allocations, and is never silent up"
             " to 10000000"),
            (["silent"], "a released block read at once is silent: no same-size allocation is needed"),
            (["caught", "silent"], "a released block is caught when read at once, and is silent after 1"),
            (["caught"], "a released block is caught when read at once"),
            (["caught", "caught", "silent"],
             "a released block stays caught for at least 1 same-size allocation, and is silent after 10"),
            (["caught", "caught", "not-run"],
             "a released block stays caught for at least 1 same-size allocation; at 10 it is not-run, and no"
             " larger count was tried"),
            (["plain", "silent"], "a released block is not caught even when read at once (plain), and is silent"
             " after 1 same-size allocation"),
        ]
        for words, expected in cases:
            series = [(count, outcome(word)) for count, word in zip(counts, words)]
            self.assertEqual(probemap.reuse_sentence(series), expected, words)


def sample_map():
    """A checker that catches 16 bytes either side, lets the C library end a
    far write before the block, and varies at one byte."""
    measured = {"write": {}, "read": {}, "reuse": {}}
    for point in probemap.every_place():
        if point.side == "inside":
            word = "silent"
        elif point.distance <= (16 if point.side == "before" else 15):
            word = "caught"
        elif point.side == "before" and point.distance >= 4096:
            word = "plain"
        else:
            word = "silent"
        measured["write"][point] = outcome(word)
        measured["read"][point] = outcome("caught" if point.side != "inside" else "silent")
    measured["write"][Place("past", 40)] = Outcome(VARIES, "", {CAUGHT: 1, SILENT: 1})
    for count in (0, 1, 10, 100):
        measured["reuse"][count] = outcome("caught" if count < 100 else "silent")
    return measured


class TextTest(unittest.TestCase):
    def test_lines(self):
        self.assertEqual(probemap.text(sample_map()).splitlines(), [
            "write before the start  caught start-16..start-1, silent start-4095..start-17,"
            " plain start-1048577..start-4096",
            "write inside            silent start+0..start+127",
            "write past the end      caught end+0..end+15, silent end+16..end+39, varies end+40,"
            " silent end+41..end+1048577",
            "read before the start   caught start-1048577..start-1",
            "read inside             silent start+0..start+127",
            "read past the end       caught end+0..end+1048577",
            "read after reuse        caught 0..10, silent 100",
            "a released block stays caught for at least 10 same-size allocations, and is silent after 100",
        ])

    def test_printed_ranges_read_back(self):
        # What a line prints, read back, gives every point its verdict.
        rng = random.Random(7)
        words = ["caught", "silent", "plain"]
        for _ in range(20):
            measured = {"write": {point: outcome(rng.choice(words) if rng.random() < 0.2 else "caught")
                                  for point in probemap.places()}}
            for line in probemap.text(measured).splitlines():
                label, ranges = line[:probemap.LABEL_WIDTH], line[probemap.LABEL_WIDTH:].strip()
                said = probemap.read_ranges("write", ranges)
                side = next(s for s in probemap.SIDES if label.strip().endswith(probemap.SIDE_NAMES[s]))
                self.assertEqual({p: v.word for p, v in said.items()},
                                 {p: measured["write"][p].verdict.word for p in probemap.grid(side)})


class RangesTest(unittest.TestCase):
    def test_read(self):
        said = probemap.read_ranges("write", "caught start-2..start-1, end+0, silent start+0..start+1, end+64..end+127")
        self.assertEqual({str(p): v.word for p, v in said.items()}, {
            "start-2": "caught", "start-1": "caught", "end+0": "caught", "start+0": "silent", "start+1": "silent",
            "end+64": "silent", "end+65": "silent", "end+127": "silent"})
        # A range across the block holds the places on both sides of it.
        self.assertEqual(len(probemap.read_ranges("read", "caught start-1..end+0")), 130)
        self.assertEqual(sorted(probemap.read_ranges("reuse", "caught 0..100, silent 1000")), [0, 1, 10, 100, 1000])

    def test_errors(self):
        for probe, ranges in (("write", "end+0..end+3"), ("write", "catched end+0"), ("write", "caught end+0 end+1"),
                              ("write", "caught end+0..end+3, silent end+2"), ("poke", "caught end+0"),
                              ("write", "caught end+66"), ("reuse", "caught 2..9"), ("write", "caught start+200")):
            with self.assertRaises(ValueError, msg=(probe, ranges)):
                probemap.read_ranges(probe, ranges)

    def test_chosen_points(self):
        chosen = probemap.chosen_points(["write end+1, caught start-1", "reuse 10..1000", "write end+0..end+1"])
        self.assertEqual([str(p) for p in chosen["write"]], ["start-1", "end+0", "end+1"])
        self.assertEqual(chosen["reuse"], [10, 100, 1000])
        with self.assertRaises(ValueError):
            probemap.chosen_points(["write"])


class DocumentTest(unittest.TestCase):
    def test_round_trip(self):
        measured = sample_map()
        document = json.loads(probemap.dumps(probemap.document(["valgrind"], measured, {}, 0)))
        self.assertEqual(document["schema"], 1)
        self.assertEqual(list(document["map"]), ["write", "read", "reuse"])
        self.assertEqual(list(document["map"]["reuse"]), ["0", "1", "10", "100"])
        self.assertEqual(list(document["map"]["write"])[:2], ["start-1", "start-2"])
        self.assertEqual(document["map"]["write"]["end+40"]["counts"], {"caught": 1, "silent": 1})
        back = probemap.measured_from(document)
        self.assertEqual(back, measured)

    def test_reacted(self):
        self.assertTrue(probemap.reacted(sample_map()))
        self.assertFalse(probemap.reacted({"write": {Place("past", 0): outcome("plain")},
                                           "reuse": {0: outcome("silent")}}))


if __name__ == "__main__":
    unittest.main()
