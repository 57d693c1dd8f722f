"""The rule of "differs" on its own: heapmark-check's normaliser and what it
learns from the clean runs, as a module."""

import time
import unittest

from heapmark_check import normalise


class NormaliserTest(unittest.TestCase):
    """The rule of "differs", on its own: what a line becomes, and what the
    clean runs teach."""

    def test_normalised_lines(self):
        paths = [("/tmp/heapmark-check.x/runs/leak.1", "RUN"), ("/usr/lib/heapmark/faults/leak/heapmark", "PROGRAM")]
        table = [
            # A process id in valgrind's prefixes.
            ("==12345== Invalid read of size 1", "==PID== Invalid read of size 1"),
            ("--4711-- Reading syms from /usr/lib/x86_64-linux-gnu/libc.so.6",
             "--PID-- Reading syms from /usr/lib/x86_64-linux-gnu/libc.so.6"),
            # Addresses, with and without 0x, but not a decimal number of as many digits.
            ("   at 0x4849013: operator new[](unsigned long)", "at 0xADDR: operator new[](unsigned long)"),
            ("55d0c0a00000-55d0c0a21000 rw-p 00000000 00:00 0", "0xADDR-0xADDR rw-p 00000000 00:00 INODE"),
            ("allocated 12345678 times", "allocated 12345678 times"),
            # ...and a 64-bit one without 0x whose digits happen to be all decimal
            # (the probe's log, where the block lies at ...350).
            ("written 557665853350 0", "written 0xADDR 0"),
            ("written 55d83e69d350 0", "written 0xADDR 0"),
            # Plain decimal numbers are evidence.
            ("in use at exit: 128 bytes in 1 blocks", "in use at exit: 128 bytes in 1 blocks"),
            ("in use at exit: 127 bytes in 1 blocks", "in use at exit: 127 bytes in 1 blocks"),
            ("total heap usage: 3 allocs, 3 frees, 76,928 bytes allocated",
             "total heap usage: 3 allocs, 3 frees, 76,928 bytes allocated"),
            # A plot's row over the run's time: its marks follow the instruction count, its label stays.
            ("4.141^                                                                      :#", "4.141^ PLOT"),
            ("     |                                                            @@@@@@@@::#", "| PLOT"),
            ("     |", "|"),
            ("   0 +----------------------------------------------------------------------->ki",
             "0 +----------------------------------------------------------------------->ki"),
            # Times and durations.
            ("elapsed: 0.25s, user 12 ms", "elapsed: DURATION, user DURATION"),
            ("started 2026-12-15 06:12:16", "started DATE"),
            ("calls to allocation functions: 3 (1000/s)", "calls to allocation functions: 3 (RATE)"),
            # A memory map's inode is the file's, not the run's evidence.
            ("55f77191b000-55f77191c000 r--p 00000000 fe:01 5349675    /usr/lib/heapmark/faults/leak/heapmark",
             "0xADDR-0xADDR r--p 00000000 fe:01 INODE PROGRAM"),
            # A map's range whose ends happen to hold no hex letter, and its inode,
            # where the line is copied with something before it.
            ("maps: 555555554000-555555556000 r-xp 00001000 103:02 12345678 /usr/bin/x",
             "maps: 0xADDR-0xADDR r-xp 00001000 103:02 INODE /usr/bin/x"),
            ("==1== 00:00:00:01.234 Memcheck", "==PID== TIME Memcheck"),
            # Seconds since 1970, near now (dmalloc's log), but not any ten digits.
            ("{}: 3: Dmalloc version '5.6.5'".format(int(time.time()) - 5), "EPOCH: 3: Dmalloc version '5.6.5'"),
            ("checksum 4000000000 of 1000000000", "checksum 4000000000 of 1000000000"),
            # Short hexadecimal values are evidence (mtrace's sizes); long ones are addresses.
            ("@ ./heapmark:[0x55d0c1200b2c] + 0x55d0c1211eb0 0x7f", "@ ./heapmark:[0xADDR] + 0xADDR 0x7f"),
            ("@ ./heapmark:[0x55d0c1200b2c] + 0x55d0c1211eb0 0x80", "@ ./heapmark:[0xADDR] + 0xADDR 0x80"),
            # ...but a caller's place in its file, in brackets, is an address however short.
            ("@ ./heapmark:[0x10ac] + 0x55d0c1211eb0 0x80", "@ ./heapmark:[0xADDR] + 0xADDR 0x80"),
            # A resident set size is the kernel's page count, not the heap's.
            # ...and so is a count of page faults; mimalloc's elapsed time can read `0.-01 s`.
            ("process: user: 0.002 s, system: 0.000 s, faults: 1, rss: 15.7 MiB, commit: 32.0 MiB",
             "process: user: DURATION, system: DURATION, faults: N, rss: RSS, commit: 32.0 MiB"),
            ("elapsed:       0.-01 s", "elapsed: DURATION"),
            ("\tUser time (seconds): 0.01", "User time (seconds): DURATION"),
            ("peak RSS (including heaptrack overhead): 4.08M", "peak RSS (including heaptrack overhead): RSS"),
            # The kernel's counts of context switches and file system blocks, which
            # the machine's load decides: GNU time's and perf stat's.
            ("\tInvoluntary context switches: 1", "Involuntary context switches: N"),
            ("\tVoluntary context switches: 12", "Voluntary context switches: N"),
            ("\tFile system outputs: 8", "File system outputs: N"),
            ("\tFile system inputs: 16", "File system inputs: N"),
            ("             3      context-switches                 #   25.432 /sec",
             "N context-switches # RATE"),
            ("             0      cpu-migrations                   #    0.000 /sec", "N cpu-migrations # RATE"),
            ("           106      page-faults                      #  901.220 K/sec", "106 page-faults # RATE"),
            # Column padding: a right-aligned number's width moves the blanks
            # before it; a function tracer's thread id column is the kernel's.
            ("  12.345 us [  4711] | main() {", "DURATION [TID] | main() {"),
            ("   9.1 us [ 4711] |   main() {", "DURATION [TID] | main() {"),
            ("[ 15309] |   strcmp(\"read\", \"write\") = -5;", "[TID] | strcmp(\"read\", \"write\") = -5;"),
            # A bracketed number that starts no traced call is a value.
            ("leaked [ 128] bytes", "leaked [ 128] bytes"),
            # This run's paths.
            ("writing /tmp/heapmark-check.x/runs/leak.1/report.1234",
             "writing RUN/report.1234"),
            ("Command: /usr/lib/heapmark/faults/leak/heapmark", "Command: PROGRAM"),
        ]
        for line, expected in table:
            with self.subTest(line=line):
                self.assertEqual(normalise.normalise(line, paths), expected)

    def lines(self, *texts, stream="stderr"):
        return [(stream, normalise.normalise(text), text) for text in texts]

    def test_learnt_from_the_clean_runs(self):
        # heaptrack names its file by the process id, a decimal number that the
        # fixed rules keep: three clean runs show that it varies.
        clean = [self.lines("writing heaptrack.heapmark.{}.zst".format(pid), "peak: 128 bytes",
                            "ERROR SUMMARY: 0 errors") + (self.lines("a line of one run") if pid == 2 else [])
                 for pid in (101, 2, 3003)]
        noise = normalise.learn(clean)
        baseline = noise.apply(clean[0])
        table = [
            # Only the pid differs: silent.
            (self.lines("writing heaptrack.heapmark.77.zst", "peak: 128 bytes", "ERROR SUMMARY: 0 errors"), [], []),
            # A line that one clean run had, and a fault run has, is noise.
            (self.lines("writing heaptrack.heapmark.77.zst", "a line of one run", "peak: 128 bytes",
                        "ERROR SUMMARY: 0 errors"), [], []),
            # 127 is not 128: the clean runs never varied there.
            (self.lines("writing heaptrack.heapmark.77.zst", "peak: 127 bytes", "ERROR SUMMARY: 0 errors"),
             ["peak: 127 bytes"], ["peak: 128 bytes"]),
            # A new line, whatever else is alike.
            (self.lines("writing heaptrack.heapmark.77.zst", "peak: 128 bytes", "Invalid free()",
                        "ERROR SUMMARY: 0 errors"), ["Invalid free()"], []),
        ]
        self.check_table(noise, baseline, table)

    def test_a_traced_call_the_clean_program_never_makes(self):
        # A function tracer's replay: each line carries the thread's id. The
        # clean runs teach that it varies on their own lines; the depth probe
        # and its twin both make a call the clean program never makes, whose
        # lines would differ by the id alone.
        def replay(tid, *calls):
            return self.lines(*["{:7.3f} us [{:6d}] | {}".format(1.5 + index, tid, call)
                                for index, call in enumerate(("main() {",) + calls + ("} /* main */",))])

        clean = [replay(tid, "operator new[](128);") for tid in (15301, 15307, 15311)]
        noise = normalise.learn(clean)
        twin = noise.apply(replay(15320, "strcmp(\"read\", \"write\") = -5;"))
        table = [
            # The probe's run: the same call, another thread id.
            (replay(15309, "strcmp(\"read\", \"write\") = -5;"), [], []),
            # Another call is new, whatever its thread id.
            (replay(15309, "strcmp(\"write\", \"write\") = 0;"),
             ["  2.500 us [ 15309] | strcmp(\"write\", \"write\") = 0;"],
             ["  2.500 us [ 15320] | strcmp(\"read\", \"write\") = -5;"]),
        ]
        self.check_table(noise, twin, table)

    def check_table(self, noise, baseline, table):
        for run, new, missing in table:
            with self.subTest(run=[raw for _, _, raw in run]):
                found_new, found_missing = normalise.difference(baseline, noise.apply(run))
                self.assertEqual([raw for _, _, raw in found_new], new)
                self.assertEqual([raw for _, _, raw in found_missing], missing)

    def test_values_that_vary_by_the_lines_shape(self):
        # A tracer copies what the program's calls hold: random bytes,
        # escaped, and registers a call does not take, which hold what the
        # code before it left there. Where the clean runs (and the neutral
        # control) differ in such a value, it varies; the values beside it
        # that never varied are still evidence.
        def run(random, registers, size=128):
            return self.lines('getrandom("{}", 8, GRND_NONBLOCK) = 8'.format(random),
                              "_Znam({}, {})     = 0x55f371fdd004".format(size, registers))

        clean = [run("\\x8f\\x2b\\x72\\xd2", "0x55bb1125d004, 0, 0"),
                 run("\\x17\\xac\\xb3\\xcc", "0x56db1125d004, 0, 0"),
                 run("\\x0f\\x2b\\x72\\xd2", "0x55ab1125d004, 0, 0")]
        neutral = run("\\xeb\\x28\\x2a\\x8a", "0, 0x7ffd857b6bc0, 0x7f326b2edc43")
        noise = normalise.learn(clean, [neutral])
        baseline = noise.apply(clean[0])
        table = [
            # Other bytes, other leftovers: nothing.
            (run("\\x4a\\xbd\\xd7\\x1c", "0x7ffd857b6bc0, 1, 7"), [], []),
            # Bytes that print as themselves are bytes too.
            (run("J\\xbd\\xd7\\x1c", "0, 0, 0"), [], []),
            # 127 is not 128: the clean runs and the neutral control never varied there.
            (run("\\x4a\\xbd\\xd7\\x1c", "0, 0, 0", size=127),
             ["_Znam(127, 0, 0, 0)     = 0x55f371fdd004"], ["_Znam(128, 0x55bb1125d004, 0, 0)     = 0x55f371fdd004"]),
            # Another call, though its bytes are as random.
            (run("\\x4a\\xbd\\xd7\\x1c", "0, 0, 0") + self.lines('getrandom("\\x01\\x02", 2, GRND_NONBLOCK) = 2'),
             ['getrandom("\\x01\\x02", 2, GRND_NONBLOCK) = 2'], []),
        ]
        self.check_table(noise, baseline, table)

    def test_a_table_the_whole_program_grows(self):
        # strace -c's table of the system calls, where each call happened to
        # take no time in every run learnt from: the neutral control's other
        # work adds rows to it (its pause), and so the table counts the
        # whole program; a fault's run that times its calls is alike.
        rows = ("{} 0.000000 0 22 mmap", "{} 0.000000 0 1 prlimit64", "100.00 0.000000 0 {} 1 total")
        clean = [self.lines(rows[0].format("0.00"), rows[1].format("0.00"), rows[2].format(63)) for _ in range(3)]
        neutral = self.lines(rows[0].format("0.00"), "0.00 0.000000 0 1 clock_nanosleep", rows[1].format("0.00"),
                             rows[2].format(65))
        noise = normalise.learn(clean, [neutral])
        baseline = noise.apply(clean[0])
        table = [
            (self.lines("30.64 0.000481 21 22 mmap", "1.60 0.000004 4 1 prlimit64", rows[2].format(63)), [], []),
            # A system call the clean program never makes is new.
            (self.lines(rows[0].format("0.00"), rows[1].format("0.00"), "0.00 0.000000 0 1 tgkill",
                        rows[2].format(64)), ["0.00 0.000000 0 1 tgkill"], []),
        ]
        self.check_table(noise, baseline, table)

    def test_numbers_whole_and_lines_moved(self):
        # An instruction total grouped by commas, as cachegrind writes it, and
        # a table that strace -c sorts by the time each call took: the same
        # line at another place, its fractions varying whole.
        clean = [self.lines("I refs: 1,723,313", "62.10 0.000621 1 execve", "0.50 0.000005 22 mmap"),
                 self.lines("I refs: 1,723,999", "0.90 0.000009 22 mmap", "61.30 0.000613 1 execve"),
                 self.lines("I refs: 1,724,001", "1.06 0.000063 22 mmap", "54.70 0.004704 1 execve")]
        noise = normalise.learn(clean)
        baseline = noise.apply(clean[0])
        table = [
            # A total a digit group shorter is the same number, other fractions too.
            (self.lines("I refs: 130,583", "2.31 0.000231 22 mmap", "97.69 0.009769 1 execve"), [], []),
            # The calls counted did not vary: 23 is evidence.
            (self.lines("I refs: 1,723,313", "0.50 0.000005 23 mmap", "61.00 0.000610 1 execve"),
             ["0.50 0.000005 23 mmap"], ["0.50 0.000005 22 mmap"]),
        ]
        self.check_table(noise, baseline, table)

    def test_neutral_control_counts_the_whole_program(self):
        # The neutral control, busier off the heap, moves what counts the
        # whole program. A line it moves is noise whole: valgrind's stats of
        # an arena, where the neutral control moved the current size and a
        # fault the peak; a heap size beside an instruction count too. A line
        # it left alone still counts, number by number, though every line
        # carries the time (dmalloc's log: seconds since 1970, and a neutral
        # run in another second).
        now = int(time.time())
        counting = ("instructions: {}", "arena: {}/{} max/curr", "{}: 3: alloc for {} bytes")
        clean = [self.lines(counting[0].format(1723481), counting[1].format(108368, 71360),
                            counting[2].format(now, 128)) for _ in range(3)]
        neutral = self.lines(counting[0].format(3533687), counting[1].format(108368, 71456),
                             counting[2].format(now + 1, 128))
        noise = normalise.learn(clean, [neutral])
        baseline = noise.apply(clean[0])
        table = [
            # Other counts of the whole program, the peak the neutral control left alone among them: nothing.
            (self.lines(counting[0].format(130677), counting[1].format(108416, 71360),
                        counting[2].format(now + 2, 128)), [], []),
            # Another heap size, in another second.
            (self.lines(counting[0].format(1723481), counting[1].format(108368, 71360),
                        counting[2].format(now + 2, 127)),
             [counting[2].format(now + 2, 127)], [counting[2].format(now, 128)]),
        ]
        self.check_table(noise, baseline, table)
