#!/usr/bin/env python3
"""The probes (write, read, reuse, depth) and the clean twins of the probes and of
the faults (kit/faults.py), as this build made them: each started as a child
process from where the build puts it, alone or under memcheck.

  probes_test.py BUILD_DIR probes
  probes_test.py BUILD_DIR memcheck VALGRIND PACKAGE

probes: the arguments each probe takes and refuses, and what a clean run
prints. memcheck: each probe's bad access seen where it should be, its twin
and every fault's own twin clean. VALGRIND is empty where it is missing (or
cannot start): the test then exits 77, naming PACKAGE.
"""

import concurrent.futures
import os
import subprocess
import sys
import tempfile
import unittest

import faults
import run as run_tests

BUILD = None
VALGRIND = None
VALGRIND_PACKAGE = None
MARKERS = "begin app1begin app2"
# memcheck's own status for a run with errors, apart from any the program has.
MEMCHECK_ERROR_STATUS = 99


def program(kind, name):
    return os.path.join(BUILD, "tests", kind, name, "heapmark")


def run(argv, timeout=300, cwd=None):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=timeout, stdin=subprocess.DEVNULL, cwd=cwd)


def memcheck(argv, options=(), cwd=None):
    return run([VALGRIND, "--leak-check=full", "--error-exitcode={}".format(MEMCHECK_ERROR_STATUS)] + list(options)
               + argv, timeout=600, cwd=cwd)


def depth_run(kind, arguments, runner=run, options=None):
    """A run of the depth probe (or its twin) in a directory of its own, and
    what it wrote to the file its third argument names (None: no file)."""
    with tempfile.TemporaryDirectory() as directory:
        argv = [program(kind, "depth")] + arguments
        result = runner(argv, cwd=directory) if options is None else runner(argv, options, cwd=directory)
        written = sorted(os.listdir(directory))
        told = None
        # The file's name is the third argument; a size may follow it.
        if len(arguments) >= 3 and arguments[2] in written:
            with open(os.path.join(directory, arguments[2])) as file:
                told = file.read()
        return result, told, written


def memcheck_all(argvs):
    """memcheck's runs of each argv, a few at once: each takes seconds."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return list(pool.map(memcheck, argvs))


class ProbesTest(unittest.TestCase):
    def test_every_probe_and_twin_is_built(self):
        for kind in ("probe-faults", "probe-intact"):
            for name in faults.PROBES:
                self.assertTrue(os.access(program(kind, name), os.X_OK), program(kind, name))

    def test_an_access_inside_the_block_is_a_clean_run(self):
        # The probes themselves, where their byte is the block's own.
        inside = [("write", "start+0"), ("write", "start+5"), ("write", "end-1"), ("write", "end-128"),
                  ("read", "start+127"), ("read", "end-1"), ("read", "start+0")]
        for name, argument in inside:
            for kind in ("probe-faults", "probe-intact"):
                with self.subTest(kind=kind, probe=name, argument=argument):
                    result = run([program(kind, name), argument])
                    self.assertEqual((result.returncode, result.stdout, result.stderr), (0, MARKERS, ""))

    def test_a_twin_runs_clean_wherever_its_probe_would_not(self):
        cases = [("write", "end+0"), ("write", "end+63"), ("write", "start-1"), ("write", "end+1048577"),
                 ("write", "end+{}".format(faults.PROBE_LIMIT)), ("write", "start-{}".format(faults.PROBE_LIMIT)),
                 ("read", "start-1"), ("read", "end+0"), ("read", "end+1048577"), ("read", "end-129"),
                 ("reuse", "0"), ("reuse", "1"), ("reuse", "1000")]
        for name, argument in cases:
            with self.subTest(probe=name, argument=argument):
                result = run([program("probe-intact", name), argument])
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, MARKERS, ""))

    def test_a_malformed_argument_is_refused_before_anything_is_printed(self):
        offsets = ["", "end", "end+", "start+", "mid+3", "end+x", "end+ 1", "end+-1", "end++1", "End+1", "+5",
                   "end+1.5", "end+0x10", "end+1 ", "end+{}".format(faults.PROBE_LIMIT + 1),
                   "start-99999999999999999999999"]
        counts = ["", "-1", "+5", "x", "5x", " 5", "0x10", str(faults.PROBE_LIMIT + 1), "99999999999999999999999"]
        cases = [(name, [argument]) for name in ("write", "read") for argument in offsets]
        cases += [("reuse", [argument]) for argument in counts]
        cases += [(name, arguments) for name, good in (("write", "end+0"), ("read", "start-1"), ("reuse", "0"))
                  for arguments in ([], [good, good])]
        for name, arguments in cases:
            for kind in ("probe-faults", "probe-intact"):
                with self.subTest(kind=kind, probe=name, arguments=arguments):
                    result = run([program(kind, name)] + arguments)
                    self.assertEqual(result.returncode, faults.USAGE_STATUS)
                    self.assertEqual(result.stdout, "")
                    self.assertRegex(result.stderr, r"\Aheapmark: probe {} takes one argument[^\n]*\n\Z".format(name))

    def test_the_block_size_is_an_optional_last_argument(self):
        # (probe, arguments, taken): a size moves the block's end, and an
        # access a byte inside it is the program's own; the twin stays
        # inside whatever the size. Refused: no size, a size of 0, a word.
        cases = [("write", ["end-1", "13"], True), ("write", ["start+12", "13"], True),
                 ("read", ["end-13", "13"], True), ("read", ["start+0", "1"], True),
                 ("write", ["end-4097", "4097"], True), ("reuse", ["3", "13"], True),
                 ("write", ["end+0", "0"], False), ("write", ["end+0", ""], False), ("read", ["end+0", "x"], False),
                 ("write", ["end+0", "-13"], False), ("write", ["end+0", "13 "], False),
                 ("write", ["end+0", str(faults.PROBE_LIMIT + 1)], False), ("write", ["end+0", "13", "13"], False),
                 ("reuse", ["3", "0"], False), ("reuse", ["3", "13", "13"], False)]
        for name, arguments, taken in cases:
            for kind in ("probe-faults", "probe-intact"):
                # The reuse probe reads its released block: the C library
                # lets it, a sanitizer's allocator reports it.
                if taken and kind == "probe-faults" and name == "reuse" and os.environ.get("HEAPMARK_TEST_SANITIZE"):
                    continue
                with self.subTest(kind=kind, probe=name, arguments=arguments):
                    result = run([program(kind, name)] + arguments)
                    if taken:
                        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, MARKERS, ""))
                    else:
                        self.assertEqual((result.returncode, result.stdout), (faults.USAGE_STATUS, ""))
                        self.assertRegex(result.stderr, r"\Aheapmark: probe {} takes one argument[^\n]*\n\Z".format(
                            name))
        # Past the mmap threshold the released block is unmapped: the reuse
        # probe's read of it ends the run, its twin's run is clean.
        for name, arguments in (("write", ["end+0", "13"]), ("read", ["start-1", "1"]), ("write", ["end+31", "4097"]),
                                ("read", ["start-32", "131072"]), ("reuse", ["0", "131072"])):
            with self.subTest(twin=name, arguments=arguments):
                result = run([program("probe-intact", name)] + arguments)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, MARKERS, ""))

    def test_the_depth_probe_refuses_bad_arguments_and_writes_nothing(self):
        cases = [[], ["read"], ["read", "10"], ["read", "10", "count", "more"], ["poke", "10", "count"],
                 ["Read", "10", "count"], ["read", "-1", "count"], ["read", "x", "count"], ["read", "", "count"],
                 ["read", str(faults.PROBE_LIMIT + 1), "count"], ["write", "10", ""], ["write", "10", "a/count"],
                 ["write", "10", "/tmp/count"], ["write", "10", "a\\count"],
                 ["read", "10", "count", "0"], ["read", "10", "count", "x"], ["read", "10", "count", "13", "13"]]
        for arguments in cases:
            for kind in ("probe-faults", "probe-intact"):
                with self.subTest(kind=kind, arguments=arguments):
                    result, _, written = depth_run(kind, arguments)
                    self.assertEqual((result.returncode, result.stdout, written), (faults.USAGE_STATUS, "", []))
                    self.assertRegex(result.stderr, r"\Aheapmark: probe depth takes three arguments[^\n]*\n\Z")

    def test_the_c_library_hands_the_address_back_at_once(self):
        # glibc's cache of released blocks is last in, first out: the next
        # 128-byte block is the released one, after no other release, and
        # the probe's access to it, live again, is a clean run.
        if os.environ.get("HEAPMARK_TEST_SANITIZE"):
            self.skipTest("this build's allocator is the sanitizer's ({}), which holds released blocks back".format(
                os.environ["HEAPMARK_TEST_SANITIZE"]))
        for access in ("read", "write"):
            for limit, size in (("0", []), ("4000000", []), ("10", ["13"]), ("10", ["4097"])):
                for kind in ("probe-faults", "probe-intact"):
                    with self.subTest(kind=kind, access=access, limit=limit, size=size):
                        result, told, written = depth_run(kind, [access, limit, "releases.txt"] + size)
                        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, MARKERS, ""))
                        self.assertEqual((told, written), ("0\n", ["releases.txt"]))
        # Past the C library's mmap threshold (128 KiB) a block is a mapping
        # of its own, unmapped at its release; the same-size blocks after it
        # come from the heap: the address does not come back.
        for kind in ("probe-faults", "probe-intact"):
            with self.subTest(kind=kind, size=131072):
                result, told, written = depth_run(kind, ["read", "50", "releases.txt", "131072"])
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, MARKERS, ""))
                self.assertEqual(told, ">50\n")


class MemcheckTest(unittest.TestCase):
    def setUp(self):
        if not VALGRIND:
            self.skipTest("valgrind cannot run here: install Debian package {}".format(VALGRIND_PACKAGE))

    def assertClean(self, result):
        self.assertEqual((result.returncode, result.stdout), (0, MARKERS), result.stderr)
        self.assertIn("ERROR SUMMARY: 0 errors", result.stderr)

    def test_each_probe_is_seen_where_its_twin_is_clean(self):
        # The words memcheck's report must hold, for each probe and argument.
        cases = [("write", "end+0", ["Invalid write of size 1", "0 bytes after a block of size 128 alloc'd"]),
                 ("write", "start-1", ["Invalid write of size 1", "1 bytes before a block of size 128 alloc'd"]),
                 ("read", "start-1", ["Invalid read of size 1", "1 bytes before a block of size 128 alloc'd"]),
                 ("read", "end+0", ["Invalid read of size 1", "0 bytes after a block of size 128 alloc'd"]),
                 ("reuse", "0", ["Invalid read of size 1", "0 bytes inside a block of size 128 free'd"]),
                 ("reuse", "3", ["Invalid read of size 1", "0 bytes inside a block of size 128 free'd"]),
                 ("write", "end+0 13", ["Invalid write of size 1", "0 bytes after a block of size 13 alloc'd"]),
                 ("read", "start-2 1", ["Invalid read of size 1", "2 bytes before a block of size 1 alloc'd"]),
                 ("reuse", "2 4097", ["Invalid read of size 1", "0 bytes inside a block of size 4,097 free'd"])]
        probes = memcheck_all([[program("probe-faults", name)] + argument.split() for name, argument, _ in cases])
        twins = memcheck_all([[program("probe-intact", name)] + argument.split() for name, argument, _ in cases])
        for (name, argument, words), result, twin in zip(cases, probes, twins):
            with self.subTest(probe=name, argument=argument):
                self.assertEqual(result.returncode, MEMCHECK_ERROR_STATUS, result.stderr)
                for word in words:
                    self.assertIn(word, result.stderr)
            with self.subTest(twin=name, argument=argument):
                self.assertClean(twin)

    def test_a_probe_inside_the_block_is_clean(self):
        for name, argument in [("write", "start+5"), ("read", "end-1")]:
            with self.subTest(probe=name, argument=argument):
                self.assertClean(memcheck([program("probe-faults", name), argument]))

    def test_the_depth_follows_the_freelist_volume(self):
        # memcheck hands a released block back once more than --freelist-vol
        # bytes were released after it: floor(V / 128) + 1 releases of 128
        # bytes. The access then is to a live block, the twin's alike: clean.
        cases = [("read", "12800", "4000000", "101\n"), ("write", "1000", "4000000", "8\n"),
                 ("read", "0", "4000000", "1\n"),
                 # Not back within the limit: said so, no access made, a clean run.
                 ("read", "12800", "100", ">100\n"), ("write", "20000000", "10", ">10\n")]
        for access, volume, limit, expected in cases:
            for kind in ("probe-faults", "probe-intact"):
                with self.subTest(kind=kind, access=access, volume=volume, limit=limit):
                    result, told, _ = depth_run(kind, [access, limit, "releases.txt"], memcheck,
                                                ["--freelist-vol=" + volume])
                    self.assertClean(result)
                    self.assertEqual(told, expected)

    def test_every_faults_own_twin_is_clean(self):
        self.assertTrue(faults.TWIN_IDS)
        results = memcheck_all([[program("intact", fault_id)] for fault_id in faults.TWIN_IDS])
        for fault_id, result in zip(faults.TWIN_IDS, results):
            with self.subTest(twin=fault_id):
                self.assertClean(result)
                self.assertIn("All heap blocks were freed -- no leaks are possible", result.stderr)


def main(argv):
    global BUILD, VALGRIND, VALGRIND_PACKAGE
    groups = {"probes": ProbesTest, "memcheck": MemcheckTest}
    if len(argv) < 3 or argv[2] not in groups or (argv[2] == "memcheck") != (len(argv) == 5):
        sys.stderr.write(__doc__)
        return 2
    BUILD = os.path.abspath(argv[1])
    if argv[2] == "memcheck":
        VALGRIND, VALGRIND_PACKAGE = argv[3], argv[4]
    suite = unittest.TestLoader().loadTestsFromTestCase(groups[argv[2]])
    return run_tests.exit_status(unittest.TextTestRunner(verbosity=2).run(suite))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
