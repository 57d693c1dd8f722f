"""The map's own rules (kit/heapmark_check/map_points.py), imported as a
module: the grid, the reuse series' end, ranges merged and read back, and
the text and JSON forms."""

import json
import random
import unittest

from heapmark_check import map_json, map_points, map_words
from heapmark_check.verdicts import CAUGHT, PLAIN, NOT_RUN, SILENT, VARIES, Outcome

Place = map_points.Place


class GridTest(unittest.TestCase):
    def test_sides(self):
        before, inside, past = (map_points.grid(side) for side in map_points.SIDES)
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
        self.assertEqual(map_points.places(), before + past)
        self.assertEqual(map_points.every_place(), before + inside + past)

    def test_places_read_back(self):
        for point in map_points.every_place():
            self.assertEqual(map_points.place(str(point)), point)
        self.assertEqual(Place("past", 0).position, 128)
        self.assertEqual(Place("before", 1).position, -1)
        for wrong in ("start+128", "start-0", "end-1", "end+01", "end+", "middle+3", "start+-1", "end+1x"):
            with self.assertRaises(ValueError, msg=wrong):
                map_points.place(wrong)

    def test_twin_place(self):
        # The twin's access is the nearest byte inside the block.
        self.assertEqual(map_points.twin_place(Place("before", 1048577)), Place("inside", 0))
        self.assertEqual(map_points.twin_place(Place("past", 0)), Place("inside", 127))
        self.assertEqual(map_points.twin_place(Place("inside", 5)), Place("inside", 0))


def outcome(word):
    return Outcome({"caught": CAUGHT, "silent": SILENT, "plain": PLAIN, "not-run": NOT_RUN}[word], word + " here")


class ReuseSeriesTest(unittest.TestCase):
    def test_next_count(self):
        cases = [([], 0), (["caught"], 1), (["caught", "caught"], 1000), (["silent"], None),
                 (["caught", "plain", "silent"], None), (["caught"] * 3, None), (["not-run"], None),
                 (["caught", "not-run"], None)]
        for words, expected in cases:
            self.assertEqual(map_points.next_count([outcome(w) for w in words]), expected, words)
        self.assertEqual(map_points.next_count([outcome("caught")], (0, 100)), 100)

    def test_free_clause(self):
        counts = map_points.REUSE_COUNTS
        cases = [
            (["caught"] * 3, "a stale pointer is caught while its block is free (read after 0, 1 and 1000 same-size"
             " releases)"),
            (["caught"], "a stale pointer is caught while its block is free (read after 0 same-size releases)"),
            (["silent"], "a stale pointer is silent even while its block is free"),
            (["caught", "silent"], "a stale pointer is caught while its block is free, but silent after 1 same-size"
             " release"),
            (["caught", "caught", "silent"], "a stale pointer is caught while its block is free, but silent after"
             " 1000 same-size releases"),
            (["caught", "not-run"], "a read through a stale pointer into its free block is not-run after 1"
             " same-size release"),
            (["plain"], "a read through a stale pointer into its free block is plain after 0 same-size releases"),
        ]
        for words, expected in cases:
            series = [(count, outcome(word)) for count, word in zip(counts, words)]
            self.assertEqual(map_words.free_clause(series), expected, words)


class DepthTest(unittest.TestCase):
    def test_told(self):
        cases = [("156251\n", ("back", 156251)), ("0\n", ("back", 0)), (">4000000\n", ("held", 4000000)),
                 ("156251", None), ("", None), (None, None), ("-1\n", None), (">\n", None), ("12 3\n", None)]
        for text, expected in cases:
            self.assertEqual(map_points.depth_told(text), expected, text)

    def test_limit_holds_the_same_bytes_at_every_size(self):
        # The program's 128 bytes keep the limit in releases; a larger block
        # waits through as many bytes, never none.
        cases = [(1, 4000000), (128, 4000000), (129, 3968992), (4097, 124969), (131072, 3906),
                 (512000000, 1), (1073741824, 1)]
        self.assertEqual([(size, map_points.depth_limit(size)) for size, _ in cases], cases)
        self.assertEqual(map_points.depth_limit(), map_points.DEPTH_LIMIT)

    def test_summary_and_clause(self):
        silent, caught = outcome("silent"), outcome("caught")
        cases = [
            ([("back", 7813), ("back", 7813)], silent,
             {"access": "read", "releases": 7813, "bytes": 7813 * 128, "each": [7813, 7813]},
             "after 7813 same-size releases (1000064 bytes) the allocator hands the address back, and a read"
             " through the stale pointer is silent"),
            ([("back", 0)], silent, {"access": "read", "releases": 0, "bytes": 0, "each": [0]},
             "the allocator hands the address back at once (after 0 same-size releases), and a read through the"
             " stale pointer is silent"),
            # A randomised allocator: a range, each run's count kept.
            ([("back", 900), ("back", 300)], caught,
             {"access": "read", "releases": 300, "bytes": 38400, "most": 900, "most_bytes": 115200,
              "each": [900, 300]},
             "after 300 to 900 same-size releases (38400 to 115200 bytes) the allocator hands the address back,"
             " and a read through the stale pointer is caught"),
            # Never back: a result with its limit, no releases.
            ([("held", 10), ("held", 10)], silent, {"access": "read", "limit": 10, "each": [">10", ">10"]},
             "the allocator did not hand the address back within 10 same-size releases (1280 bytes): held back for"
             " more than 10"),
            ([None, ("back", 1)], silent, {"access": "read", "releases": 1, "bytes": 128, "each": [None, 1]},
             "after 1 same-size release (128 bytes) the allocator hands the address back, and a read through the"
             " stale pointer is silent"),
            ([None], outcome("not-run"), {"access": "read", "each": [None]},
             "the depth probe told no count (not-run under the checker)"),
        ]
        for told, verdict, summary, clause in cases:
            with self.subTest(told=told):
                self.assertEqual(dict(map_points.depth_summary("read", told)), summary)
                self.assertEqual(map_words.depth_clause(map_points.depth_summary("read", told), verdict), clause)

    def test_in_text_and_json(self):
        measured = {"reuse": {0: outcome("caught"), 1: outcome("caught"), 1000: outcome("caught")},
                    "depth": {"write": outcome("silent")}}
        depths = {"write": map_points.depth_summary("write", [("back", 156251), ("back", 156251)])}
        self.assertEqual(map_words.text(measured, depths).splitlines(), [
            "read after reuse        caught 0..1000",
            "a stale pointer is caught while its block is free (read after 0, 1 and 1000 same-size releases);"
            " after 156251 same-size releases (20000128 bytes) the allocator hands the address back, and a write"
            " through the stale pointer is silent"])
        document = json.loads(map_json.dumps(map_json.document(["valgrind"], measured, {}, 0, depths=depths)))
        depth = document["map"]["depth"]
        self.assertEqual({key: depth[key] for key in ("access", "releases", "bytes", "verdict", "each")},
                         {"access": "write", "releases": 156251, "bytes": 20000128, "verdict": "silent",
                          "each": [156251, 156251]})
        self.assertNotIn("limit", depth)
        self.assertEqual(map_json.measured_from(document), dict(measured, write={}, read={}))
        self.assertEqual(map_json.depths_from(document), depths)
        held = {"write": map_points.depth_summary("write", [("held", 4000000)])}
        depth = map_json.document(["x"], measured, {}, 0, depths=held)["map"]["depth"]
        self.assertEqual((depth["limit"], "releases" in depth), (4000000, False))

    def test_points_name_one_access(self):
        self.assertEqual(map_points.chosen_points(["depth"]), {"depth": ["read"]})
        self.assertEqual(map_points.chosen_points(["depth write", "write end+0"])["depth"], ["write"])
        for texts in (["depth poke"], ["depth read", "depth write"], ["depth read, write"]):
            with self.assertRaises(ValueError, msg=texts):
                map_points.chosen_points(texts)
        with self.assertRaises(ValueError):
            map_points.read_ranges("depth", "silent read")


def sample_map():
    """A checker that catches 16 bytes either side, lets the C library end a
    far write before the block, and varies at one byte."""
    measured = {"write": {}, "read": {}, "reuse": {}}
    for point in map_points.every_place():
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
    for count in (0, 1, 1000):
        measured["reuse"][count] = outcome("caught" if count < 1000 else "silent")
    return measured


class TextTest(unittest.TestCase):
    def test_lines(self):
        self.assertEqual(map_words.text(sample_map()).splitlines(), [
            "write before the start  caught start-16..start-1, silent start-4095..start-17,"
            " plain start-1048577..start-4096",
            "write inside            silent start+0..start+127",
            "write past the end      caught end+0..end+15, silent end+16..end+39, varies end+40,"
            " silent end+41..end+1048577",
            "read before the start   caught start-1048577..start-1",
            "read inside             silent start+0..start+127",
            "read past the end       caught end+0..end+1048577",
            "read after reuse        caught 0..1, silent 1000",
            "a stale pointer is caught while its block is free, but silent after 1000 same-size releases",
        ])

    def test_printed_ranges_read_back(self):
        # What a line prints, read back, gives every point its verdict.
        rng = random.Random(7)
        words = ["caught", "silent", "plain"]
        for _ in range(20):
            measured = {"write": {point: outcome(rng.choice(words) if rng.random() < 0.2 else "caught")
                                  for point in map_points.places()}}
            for line in map_words.text(measured).splitlines():
                label, ranges = line[:map_words.LABEL_WIDTH], line[map_words.LABEL_WIDTH:].strip()
                said = map_points.read_ranges("write", ranges)
                side = next(s for s in map_points.SIDES if label.strip().endswith(map_points.SIDE_NAMES[s]))
                self.assertEqual({p: v.word for p, v in said.items()},
                                 {p: measured["write"][p].verdict.word for p in map_points.grid(side)})


class RangesTest(unittest.TestCase):
    def test_read(self):
        said = map_points.read_ranges("write",
                                      "caught start-2..start-1, end+0, silent start+0..start+1, end+64..end+127")
        self.assertEqual({str(p): v.word for p, v in said.items()}, {
            "start-2": "caught", "start-1": "caught", "end+0": "caught", "start+0": "silent", "start+1": "silent",
            "end+64": "silent", "end+65": "silent", "end+127": "silent"})
        # A range across the block holds the places on both sides of it.
        self.assertEqual(len(map_points.read_ranges("read", "caught start-1..end+0")), 130)
        self.assertEqual(sorted(map_points.read_ranges("reuse", "caught 0..1, silent 1000")), [0, 1, 1000])

    def test_errors(self):
        for probe, ranges in (("write", "end+0..end+3"), ("write", "catched end+0"), ("write", "caught end+0 end+1"),
                              ("write", "caught end+0..end+3, silent end+2"), ("poke", "caught end+0"),
                              ("write", "caught end+66"), ("reuse", "caught 2..9"), ("depth", "silent read"),
                              ("write", "caught start+200")):
            with self.assertRaises(ValueError, msg=(probe, ranges)):
                map_points.read_ranges(probe, ranges)

    def test_chosen_points(self):
        chosen = map_points.chosen_points(["write end+1, caught start-1", "reuse 1..1000", "write end+0..end+1"])
        self.assertEqual([str(p) for p in chosen["write"]], ["start-1", "end+0", "end+1"])
        self.assertEqual(chosen["reuse"], [1, 1000])
        with self.assertRaises(ValueError):
            map_points.chosen_points(["write"])


class DocumentTest(unittest.TestCase):
    def test_round_trip(self):
        measured = sample_map()
        document = json.loads(map_json.dumps(map_json.document(["valgrind"], measured, {}, 0)))
        self.assertEqual(document["schema"], 1)
        self.assertEqual(list(document["map"]), ["write", "read", "reuse"])
        self.assertEqual(list(document["map"]["reuse"]), ["0", "1", "1000"])
        self.assertEqual(list(document["map"]["write"])[:2], ["start-1", "start-2"])
        self.assertEqual(document["map"]["write"]["end+40"]["counts"], {"caught": 1, "silent": 1})
        back = map_json.measured_from(document)
        self.assertEqual(back, measured)

    def test_reacted(self):
        self.assertTrue(map_points.reacted(sample_map()))
        self.assertFalse(map_points.reacted({"write": {Place("past", 0): outcome("plain")},
                                             "reuse": {0: outcome("silent")}}))


if __name__ == "__main__":
    unittest.main()


class SizesTest(unittest.TestCase):
    def test_parse_sizes(self):
        taken = [("13", [13]), ("4097,1,13", [1, 13, 4097]), (" 1, 2 ", [1, 2]),
                 ("default", list(map_points.DEFAULT_SIZES)), (str(map_points.SIZE_LIMIT), [map_points.SIZE_LIMIT])]
        for text, sizes in taken:
            self.assertEqual(map_points.parse_sizes(text), sizes, text)
        # The default list: sizes no multiple of the alignment, small ones, a
        # page and a byte more, and one past the C library's mmap threshold.
        self.assertTrue({1, 13, 127, 129, 4096, 4097} <= set(map_points.DEFAULT_SIZES))
        self.assertTrue(any(size >= 128 * 1024 for size in map_points.DEFAULT_SIZES))
        refused = ["", "0", "-1", "013", "1,,2", "13,13", "x", "1.5", "0x10", "13 bytes", "Default",
                   str(map_points.SIZE_LIMIT + 1), "1,2,"]
        for text in refused:
            with self.subTest(text=text):
                with self.assertRaises(ValueError):
                    map_points.parse_sizes(text)

    def made_up(self):
        """A map at 13 and 24 bytes, [(size, measured, depths)]: 13's
        end+0..end+2 silent, then caught."""
        maps = []
        for size, told in ((13, ("back", 5)), (24, ("held", 10))):
            measured = {"write": {}, "read": {}, "depth": {"read": outcome("silent")}}
            for place in map_points.size_places():
                silent = size == 13 and place.side == "past" and place.distance < 3 or place.side == "before"
                measured["write"][place] = outcome("silent" if silent else "caught")
            maps.append((size, measured, {"read": map_points.depth_summary("read", [told], size)}))
        return maps

    def test_places(self):
        places = map_points.size_places()
        self.assertEqual([str(place) for place in places[:2] + places[-2:]], ["start-1", "start-2", "end+30", "end+31"])
        self.assertEqual(len(places), 2 * map_points.SIZE_NEAR)

    def test_text(self):
        self.assertEqual(map_words.map_text(self.made_up(), True).splitlines(), [
            "13 bytes",
            "  write before the start  silent start-32..start-1",
            "  write past the end      silent end+0..end+2, caught end+3..end+31",
            "  after 5 same-size releases (65 bytes) the allocator hands the address back, and a read through the"
            " stale pointer is silent",
            "24 bytes",
            "  write before the start  silent start-32..start-1",
            "  write past the end      caught end+0..end+31",
            "  the allocator did not hand the address back within 10 same-size releases (240 bytes): held back for"
            " more than 10"])

    def test_json(self):
        maps = self.made_up()
        entries = [(size, map_json.size_entry(measured, depths=depths, size=size, reuse=False))
                   for size, measured, depths in maps]
        document = json.loads(map_json.dumps({"checker": ["efence"], "map": map_json.layout(entries, True)}))
        self.assertEqual(list(document["map"]), ["sizes"])
        self.assertEqual(list(document["map"]["sizes"]), ["13", "24"])
        thirteen = document["map"]["sizes"]["13"]
        self.assertEqual(list(thirteen), ["write", "read", "depth"])
        self.assertEqual(list(thirteen["write"])[:2] + list(thirteen["write"])[31:34],
                         ["start-1", "start-2", "start-32", "end+0", "end+1"])
        self.assertEqual([thirteen["write"]["end+{}".format(d)]["verdict"] for d in range(4)],
                         ["silent", "silent", "silent", "caught"])
        self.assertEqual({key: thirteen["depth"][key] for key in ("access", "releases", "bytes", "verdict")},
                         {"access": "read", "releases": 5, "bytes": 65, "verdict": "silent"})
        self.assertEqual(document["map"]["sizes"]["24"]["depth"]["limit"], 10)
        # Read back, each size is a map of its own.
        back = map_json.sizes_of(document)
        self.assertEqual([size for size, _ in back], [13, 24])
        self.assertEqual(map_json.measured_from({"map": back[0][1]})["write"], maps[0][1]["write"])
        self.assertEqual(map_json.depths_from({"map": back[0][1]})["read"]["releases"], 5)
        # The text drawn from the document is the text of the map it holds.
        self.assertEqual(map_json.document_text(document), map_words.map_text(maps, True))
