"""heapmark-check --map as users run it: the build tree's command on this
build's probes and their twins, under memcheck and under small shell
checkers that each do one odd thing, on a few points of the map (--points)."""

import json
import shutil
import xml.etree.ElementTree

from support import MEMCHECK, Case, needs

from heapmark_check import map_points, picture, sizes_picture

# A checker that runs the program as it is, but first says something and
# fails where its case pattern matches "$0 $1" (the program and its one
# argument): `sh -c SCRIPT {}` puts the program in $0.
SHELL_CHECKER = 'case "$(readlink -f "$0") $1" in {}) echo "checker: {}" >&2; exit 1;; esac; exec "$0" "$@"'


def shell_checker(pattern, says):
    return ["sh", "-c", SHELL_CHECKER.format(pattern, says), "{}"]


class MapCase(Case):
    def run_map(self, *args, checker):
        run = self.run_check("--map", "--format", "json", *args, "--", *checker)
        self.assertNothingLeft()
        try:
            run.document = json.loads(run.out)
        except ValueError:
            self.fail("not JSON: stdout:\n{}\nstderr:\n{}".format(run.out, run.err))
        return run

    def verdicts(self, run, probe):
        return {point: entry["verdict"] for point, entry in run.document["map"][probe].items()}


class MapTest(MapCase):
    @needs("valgrind")
    def test_memcheck(self):
        run = self.run_map("--points", "write start-1, start+5, end+0", "--points", "read end+0",
                           "--points", "reuse 0..1", checker=MEMCHECK)
        self.assertStatus(run, 0)
        self.assertEqual(self.verdicts(run, "write"), {"start-1": "caught", "start+5": "silent", "end+0": "caught"})
        self.assertEqual(self.verdicts(run, "read"), {"end+0": "caught"})
        self.assertEqual(self.verdicts(run, "reuse"), {"0": "caught", "1": "caught"})
        end = run.document["map"]["write"]["end+0"]
        self.assertIn("Invalid write of size 1", end["says"])
        # The twin of a place past the end makes its access at the block's last byte.
        self.assertEqual(end["twin"]["argument"], "start+127")
        self.assertEqual([r["status"] for r in end["runs"]], [1])
        self.assertEqual(end["plain"]["status"], 0)
        self.assertEqual(run.document["schema"], 1)
        self.assertEqual(run.document["checker"], MEMCHECK)

    def test_a_point_waits_for_its_twins_report(self):
        # A point is judged once every run it is compared with has ended,
        # report command included: the twin's report command here ends after
        # the probe's runs, and its status (0, as for the clean runs) is no
        # catch. Judged before it ended, the twin had no report status.
        report = "sh -c 'case {} in */probe-intact/*) sleep 3;; esac; echo report'"
        checker = ["sh", "-c", 'case "$(readlink -f "$0")" in */probe-faults/*) sleep 1;; esac; exec "$0" "$@"', "{}"]
        for _ in range(2):
            run = self.run_map("-j", "4", "--points", "write end+0..end+3", "--report-with", report,
                               checker=checker)
            self.assertStatus(run, 3)
            self.assertEqual(set(self.verdicts(run, "write").values()), {"silent"}, run.document["map"]["write"])

    def test_text(self):
        run = self.run_check("--map", "--points", "write start+1..start+3, end+0..end+1", "--",
                             *shell_checker("*/probe-faults/write/heapmark\\ end+*", "write past the end"))
        self.assertStatus(run, 0)
        self.assertEqual(run.out.splitlines()[:2], [
            "write inside            silent start+1..start+3",
            "write past the end      caught end+0..end+1"])
        # The clean program's 3 runs, the neutral control's 2, a probe's run
        # at each point and the twins' at start+0, the one for the places
        # inside, and at start+127, the one for both places past the end.
        self.assertRegex(run.out.splitlines()[2], r"^5 points: 2 caught, 3 silent; 12 runs under the checker in")

    def test_the_c_library_alone(self):
        # glibc aborts a release after the byte before the block is
        # overwritten, with or without the checker: not the checker's catch.
        run = self.run_map("--points", "write start-8..start-1", checker=["env"])
        self.assertStatus(run, 3)
        self.assertIn("plain", self.verdicts(run, "write").values())
        self.assertNotIn("caught", self.verdicts(run, "write").values())
        self.assertIn("reacted to no point of the map", run.err)

    def test_a_death_a_checkers_shell_reports(self):
        # A write a mebibyte past the block dies of SIGSEGV with or without a
        # checker. memusage, a shell script, reports it as its shell does:
        # exit 139 and `Segmentation fault`. That is the system's doing.
        # Shells alike: a checker that runs the program without exec.
        for checker in (["memusage"], ["sh", "-c", '"$0" "$@"; exit $?', "{}"]):
            if not shutil.which(checker[0]):
                continue
            with self.subTest(checker=checker):
                run = self.run_map("--points", "write end+1048576", checker=checker)
                self.assertStatus(run, 3)
                entry = run.document["map"]["write"]["end+1048576"]
                self.assertEqual(entry["verdict"], "plain", entry["says"])
                self.assertEqual(entry["says"], "exit status 139 for signal SIGSEGV, as without the checker,"
                                 " and no word of the checker's")

    def test_an_argument_is_a_word_of_its_own(self):
        # A probe's argument in a checker's words is a word (valgrind's
        # `Command:` line), not a piece of another: `reuse 0` must leave a
        # fresh address such as ` 0x7f3a...` to the address rule.
        script = 'echo "process init: 0x7f$(od -An -N4 -tx4 /dev/urandom | tr -d " ")" >&2; exec "$0" "$@"'
        run = self.run_map("--points", "reuse 0", checker=["sh", "-c", script, "{}"])
        self.assertStatus(run, 3)
        self.assertEqual(self.verdicts(run, "reuse"), {"0": "silent"})

    def test_twin_fails(self):
        # The twin of every place before the block, and inside it, makes its
        # access at start+0; a checker that fails there leaves those points
        # not run, and those past the end, whose twin is at start+127, judged.
        run = self.run_map("--points", "read start-2..start-1, start+1, end+0",
                           checker=shell_checker("*/probe-intact/read/heapmark\\ start+0", "twin refused"))
        self.assertEqual(self.verdicts(run, "read"), {"start-1": "not-run", "start-2": "not-run",
                                                      "start+1": "not-run", "end+0": "silent"})
        self.assertIn("its twin", run.document["map"]["read"]["start-1"]["says"])
        self.assertIn("twin refused", run.document["map"]["read"]["start-1"]["says"])

    def test_reuse_series_stops_at_the_first_silent_count(self):
        run = self.run_map(checker=shell_checker("*/probe-faults/reuse/heapmark\\ 0", "stale read"),
                           *("--points", "reuse 0..1000"))
        self.assertStatus(run, 0)
        self.assertEqual(self.verdicts(run, "reuse"), {"0": "caught", "1": "silent"})
        text = self.run_check("--map", "--points", "reuse 0..1000", "--",
                              *shell_checker("*/probe-faults/reuse/heapmark\\ [01]", "stale read"))
        self.assertIn("\na stale pointer is caught while its block is free, but silent after 1000 same-size"
                      " releases\n", text.out)

    @needs("valgrind")
    def test_memcheck_depth(self):
        # memcheck's queue of released blocks (--freelist-vol bytes; its
        # default, 20,000,000, is memcheck's case's to check), then the
        # address is handed out again, and a read through the stale pointer
        # reads a live block: as silent as the twin's read.
        run = self.run_map("--points", "depth", checker=["valgrind", "--freelist-vol=2000000"] + MEMCHECK[1:])
        depth = run.document["map"]["depth"]
        self.assertEqual({key: depth[key] for key in ("access", "releases", "bytes", "each", "verdict")},
                         {"access": "read", "releases": 15626, "bytes": 15626 * 128, "each": [15626],
                          "verdict": "silent"})
        self.assertEqual(list(run.document["map"]), ["write", "read", "reuse", "depth"])
        self.assertEqual(run.document["map"]["reuse"], {})
        text = self.run_check("--map", "--points", "depth write", "--", "valgrind", "--freelist-vol=1000000", "{}")
        self.assertEqual(text.out.splitlines()[0], "after 7813 same-size releases (1000064 bytes) the allocator hands"
                         " the address back, and a write through the stale pointer is silent")

    def test_a_checker_that_tags_memory_may_catch_the_access(self):
        # A checker that runs the depth probe, which writes its count, and
        # then reports it: caught, with the count kept, where its twin, given
        # the same arguments, is clean.
        script = ('"$0" "$@"; status=$?; case "$(readlink -f "$0") $1" in */probe-faults/depth/heapmark\\ write)'
                  ' echo "checker: tag mismatch" >&2; exit 1;; esac; exit $status')
        run = self.run_map("--points", "depth write", checker=["sh", "-c", script, "{}"])
        self.assertStatus(run, 0)
        depth = run.document["map"]["depth"]
        self.assertEqual((depth["access"], depth["releases"], depth["each"], depth["verdict"]),
                         ("write", 0, [0], "caught"))
        self.assertIn("tag mismatch", depth["says"])
        self.assertEqual(depth["twin"]["runs"][0]["status"], 0)
        self.assertEqual(depth["sentence"], "the allocator hands the address back at once (after 0 same-size"
                         " releases), and a write through the stale pointer is caught")

    def test_false_positive(self):
        run = self.run_map("--points", "write end+0", checker=shell_checker("*/clean/heapmark\\ ", "clean reported"))
        self.assertStatus(run, 2)
        self.assertEqual(run.document["exit"], 2)
        self.assertEqual(run.document["map"], {})
        self.assertIn("false positive", run.err)

    def test_a_setup_that_cannot_run_the_clean_program(self):
        # A map of such a setup would be every point not-run or caught: the
        # command stops on the clean program instead, with the status and the
        # message that the faults' run gives the same setup, and the JSON
        # has no point.
        table = (
            ("a wrapper that exits 1", ["sh", "-c", "exit 1", "{}"], 2,
             "this setup reports a clean program: a false positive (exit status 1)"),
            ("a wrapper whose program is killed", ["sh", "-c", "kill -KILL $$", "{}"], 4,
             "the checker could not run the clean program to its end: it was killed (signal SIGKILL)"),
            ("a wrapper whose program crashes", ["sh", "-c", "kill -SEGV $$", "{}"], 2,
             "this setup breaks the clean program: it ends by signal SIGSEGV under the checker, and exits 0"
             " without it"),
            ("a wrapper that loses the program's output", ["sh", "-c", 'exec "$0" >/dev/null', "{}"], 2,
             "its standard output does not hold the program's 20 bytes"),
            ("a wrapper that cannot find its tool", ["sh", "-c", "exit 127", "{}"], 4,
             "the checker could not run: exit status 127 on the clean program"),
            ("a checker that is not there", ["heapmark-no-such-checker", "{}"], 4,
             "the checker `heapmark-no-such-checker` was not found"),
        )
        for name, checker, status, says in table:
            with self.subTest(name):
                faults = self.run_check("--", *checker)
                self.assertStatus(faults, status)
                for form in ("text", "json"):
                    run = self.run_check("--map", "--format", form, "--", *checker)
                    self.assertStatus(run, status)
                    self.assertIn(says, run.err)
                    self.assertEqual(run.err.splitlines()[0], faults.err.splitlines()[0])
                    if form == "json":
                        document = json.loads(run.out)
                        self.assertEqual((document["map"], document["exit"]), ({}, status))
                        self.assertIn(says, " ".join(document["notes"]))
                    else:
                        self.assertEqual(run.out, "")
                self.assertNothingLeft()

    def test_svg(self):
        # The picture of the same map: a cell for each point, coloured as its verdict.
        run = self.run_check("--map", "--format", "svg", "--points", "write end+0..end+1", "--",
                             *shell_checker("*/probe-faults/write/heapmark\\ end+1", "write past the end"))
        self.assertStatus(run, 0)
        root = xml.etree.ElementTree.fromstring(run.out)
        self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
        document = json.loads(self.run_check("--map", "--format", "json", "--points", "write end+0..end+1", "--",
                                             *shell_checker("*/probe-faults/write/heapmark\\ end+1",
                                                            "write past the end")).out)
        self.assertEqual(run.out, picture.svg(document))

    def test_usage(self):
        for args in (["--map", "--only", "leak"], ["--map", "--expect", "leak"], ["--points", "write end+0"],
                     ["--map", "--format", "junit"], ["--map", "--points", "write end+66"],
                     ["--map", "--points", "poke end+0"], ["--map", "--points", "depth poke"],
                     ["--map", "--points", "depth read", "--points", "depth write"],
                     ["--sizes", "13"], ["--map", "--sizes=0"], ["--map", "--sizes=-1"], ["--map", "--sizes", "13,13"],
                     ["--map", "--sizes", "13,x"], ["--map", "--sizes", "1,,2"], ["--map", "--sizes", "1073741825"],
                     ["--map", "--sizes", "13", "--points", "reuse 0"],
                     ["--map", "--sizes", "13", "--points", "write start+3"]):
            run = self.run_check(*args, "--", "env")
            self.assertStatus(run, 64)
            self.assertIn("heapmark-check: ", run.err)


class WholeMapTest(MapCase):
    """The map without --points: a test of its own, the longest of the
    map's, so that CTest runs it beside the others."""

    def test_the_whole_map_is_the_bytes_around_the_block(self):
        # Without --points: every byte within 64 of the block on either side,
        # then each power of two and its neighbours out to a mebibyte, and no
        # byte of the block itself. The C library alone ends some runs: the
        # checker reacted to nothing.
        run = self.run_map(checker=["env"])
        self.assertStatus(run, 3)
        far = [power + d for power in (1 << k for k in range(7, 21)) for d in (-1, 0, 1)]
        before = ["start-{}".format(d) for d in list(range(1, 66)) + far]
        past = ["end+{}".format(d) for d in list(range(66)) + far]
        for access in ("write", "read"):
            self.assertEqual(list(run.document["map"][access]), before + past, access)
        # Read at once, a released block is the C library's to hand out: the
        # series stops there, and the depth is 0: the next block is the
        # released one.
        self.assertEqual(self.verdicts(run, "reuse"), {"0": "silent"})
        depth = run.document["map"]["depth"]
        self.assertEqual((depth["access"], depth["releases"], depth["bytes"], depth["each"], depth["verdict"]),
                         ("read", 0, 0, [0], "silent"))
        self.assertNotIn("limit", depth)


class MapSizesTest(MapCase):
    """--map --sizes: a class of its own, so that its runs are not added to
    the map's own test's time."""

    def test_sizes(self):
        # The size reaches the probe and its twin: a checker that catches the
        # write at end+2 of a 13-byte block catches it at no other size, the
        # twin of a place past the end writes the block's own last byte, and
        # the depth's bytes are its releases times the size.
        checker = ["sh", "-c", 'case "$(readlink -f "$0") $1 $2" in */probe-faults/write/heapmark\\ end+2\\ 13)'
                   ' echo "checker: past 13" >&2; exit 1;; esac; exec "$0" "$@"', "{}"]
        run = self.run_map("--sizes", "24,13", "--points", "write start-9, end+0..end+2", "--points", "depth read",
                           checker=checker)
        self.assertStatus(run, 0)
        sizes = run.document["map"]["sizes"]
        self.assertEqual(list(run.document["map"]), ["sizes"])
        self.assertEqual(list(sizes), ["13", "24"])
        for size, caught in (("13", "end+2"), ("24", None)):
            self.assertEqual(list(sizes[size]), ["write", "read", "depth"])
            self.assertEqual({place: entry["verdict"] for place, entry in sizes[size]["write"].items()},
                             {place: "caught" if place == caught else "silent"
                              for place in ("start-9", "end+0", "end+1", "end+2")})
            self.assertEqual(sizes[size]["write"]["end+0"]["twin"]["argument"], "start+{}".format(int(size) - 1))
            self.assertEqual(sizes[size]["write"]["start-9"]["twin"]["argument"], "start+0")
            depth = sizes[size]["depth"]
            self.assertEqual((depth["releases"], depth["bytes"], depth["verdict"]), (0, 0, "silent"))
        self.assertIn("checker: past 13", sizes["13"]["write"]["end+2"]["says"])
        text = self.run_check("--map", "--sizes", "24,13", "--points", "write end+1..end+2", "--", *checker)
        self.assertEqual(text.out.splitlines()[:4], [
            "13 bytes", "  write past the end      silent end+1, caught end+2",
            "24 bytes", "  write past the end      silent end+1..end+2"])

    def test_a_large_block_waits_through_fewer_releases(self):
        # The C library maps a 128 KiB block of its own and never hands its
        # address back: the probe and its twin give up after as many bytes
        # as 4,000,000 releases of 128 bytes hold, not after 4,000,000.
        run = self.run_map("--sizes", "131072,1", "--points", "depth read", checker=["env"])
        self.assertStatus(run, 3)
        held, small = (run.document["map"]["sizes"][size]["depth"] for size in ("131072", "1"))
        self.assertEqual((held["limit"], held["each"], "releases" in held), (3906, [">3906"], False))
        self.assertEqual((small["releases"], small["each"]), (0, [0]))
        text = self.run_check("--map", "--sizes", "131072", "--points", "depth read", "--", "env")
        self.assertIn("the allocator did not hand the address back within 3906 same-size releases (511967232 bytes)",
                      text.out)

    def test_sizes_without_a_list_are_the_default_sizes(self):
        run = self.run_map("--sizes", "--points", "write end+0", checker=["env"])
        self.assertStatus(run, 3)
        self.assertEqual([int(size) for size in run.document["map"]["sizes"]], list(map_points.DEFAULT_SIZES))
        svg = self.run_check("--map", "--sizes", "default", "--format", "svg", "--points", "write end+0", "--", "env")
        self.assertEqual(svg.out, picture.svg(run.document))
        cells = sizes_picture.sizes_cells(run.document)
        self.assertEqual(sorted(cell.key for cell in cells),
                         sorted("end+0@{}".format(size) for size in map_points.DEFAULT_SIZES))
