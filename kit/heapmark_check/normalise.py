"""How "differs" is decided: every line of a run is normalised, what varies
between the clean program's runs is learnt from them, and a run is compared
with that baseline line by line."""

import collections
import difflib
import re
import time

# Every line is first normalised for what changes from run to run whatever the
# program does: process ids in valgrind's line prefixes, addresses (long
# hexadecimal numbers, and both ends of an address range, whatever their
# digits), a traced thread's id column, times, durations and a clock read in seconds since 1970, a memory
# map's inode, the paths of this run (the program, its directory, the run's
# temporary directory), a resident set size and a count of page faults, and
# the width of blank runs (right-aligned columns pad a number by its width). Plain decimal numbers and short
# hexadecimal ones stay: that a block is 127 bytes (or 0x7f) rather than 128 is evidence.
#
# Then what else changes is learnt from the clean program's runs, compared with
# each other: two lines at the same place that differ only in some decimal
# numbers make a template in which those numbers are wildcards, and a line that
# appears in some clean runs only is noise, left out of every comparison.

RUN_PREFIX = re.compile(r"(==|--|\*\*)\d+(==|--|\*\*)")
# A tracer's process id before each line of a process it follows
# (`[pid 4711] _ZdaPv(...)`, strace's and ltrace's -f).
PID_PREFIX = re.compile(r"\[pid\s+\d+\]")
# An address: 0x and 6 or more hex digits (a shorter one, as mtrace's size
# 0x7f, is a value), 0x and any digits in square brackets (a caller's place in
# its file, as mtrace's `heapmark:[0x10ac]`, which any edit of the program
# moves), 8 and more hex digits with a letter among them, or 12 to 16 hex
# digits whatever they are: a 64-bit address written without 0x, as
# 557665853350, holds no letter in one run of every few dozen, and no count
# in a checker's lines runs to twelve decimal digits.
HEX = re.compile(r"\b0[xX][0-9a-fA-F]{6,}\b|(?<=\[)0[xX][0-9a-fA-F]+(?=\])"
                 r"|\b(?=[0-9a-fA-F]*[a-fA-F])(?=[0-9a-fA-F]*[0-9])[0-9a-fA-F]{8,}\b"
                 r"|\b(?=[0-9a-fA-F]*[0-9])[0-9a-fA-F]{12,16}\b")
# An address range, as a memory map's `555555554000-555555556000`: its ends
# may happen to hold no letter.
RANGE = re.compile(r"\b[0-9a-fA-F]{8,16}-[0-9a-fA-F]{8,16}\b")
DATE = re.compile(r"\b\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?)?\b")
CLOCK = re.compile(r"\b\d+(:\d{2}){2,3}(\.\d+)?\b")
# (mimalloc has printed an elapsed time as `0.-01 s`.)
DURATION = re.compile(r"\b\d+(\.-?\d+)?\s?(ns|us|µs|ms|s|sec|secs|seconds?|minutes?|min)\b")
# A duration whose unit comes first (GNU time's `User time (seconds): 0.01`).
UNIT_FIRST = re.compile(r"(\((?:seconds|secs|ms)\):\s*)\d+(\.\d+)?\b")
# A row of a plot over the run's time (ms_print's graph of the heap against
# instructions executed: `4.141^      :#`, `     |   @@:#`): where its marks
# fall follows the whole program's instruction count, not the heap; the
# row's label, a heap size, stays.
PLOT_ROW = re.compile(r"^(\s*[\d.,]*\s*[\^|])[\s:#@.,]*[:#@][\s:#@.,]*$")
# A count of the process's page faults (mimalloc's `faults: 1`): the kernel's.
PAGE_FAULTS = re.compile(r"\b(faults:\s*)\d+\b")
# The kernel's counts of what happened to the process while it ran, which
# the load of the machine decides as much as the program: its context
# switches and the blocks of its files read and written (GNU time's
# `Involuntary context switches: 1`, `File system outputs: 8`, perf stat's
# `3      context-switches`).
KERNEL_COUNTS = re.compile(r"(?i)(\b(?:context switches|file system (?:inputs|outputs))\b[^0-9\n]{0,40}?)\d+\b"
                           r"|\b\d[\d,]*(\s+(?:context-switches|cpu-migrations)\b)")
# A rate over time, as heaptrack's `3 (1000/s)` or perf stat's `901.220 /sec`
# and `1.234 K/sec`.
RATE = re.compile(r"\b\d+(\.\d+)?\s?[KMG]?/s(ec)?\b")
# Seconds since 1970 (dmalloc's log lines): ten digits, and near now.
EPOCH = re.compile(r"\b\d{10}\b")
EPOCH_WINDOW = 366 * 24 * 3600
# A resident set size (mimalloc's `rss: 15.7 MiB`, heaptrack's `peak RSS
# (including heaptrack overhead): 4.08M`): the kernel's count of the
# process's pages, which moves by a page or so from run to run.
RSS = re.compile(r"(?i)(\brss\b[^0-9\n]{0,40}?)\d+(?:\.\d+)?\s?(?:[KMGT]i?B?\b|bytes?\b|B\b)?")
# A line of a process's memory map (in heap profiles, or copied from
# /proc/self/maps): its inode is the program file's, which differs from one
# fault's build to the next.
MAPS = re.compile(r"(\b[0-9a-fA-F]+-[0-9a-fA-F]+\s+[r-][w-][x-][ps]\s+[0-9a-fA-F]+\s+"
                  r"[0-9a-fA-F]+:[0-9a-fA-F]+\s+)\d+\b")
# A thread's id in its own column, bracketed before a `|` that starts the
# traced call (a function tracer's `12.3 us [ 4711] | main() {`): the
# kernel's number for the thread. A clean run teaches that it varies only on
# the lines that the clean program prints; a probe and its twin both call a
# function the clean program never calls, whose line would differ by the id
# alone.
THREAD_COLUMN = re.compile(r"\[\s*\d+\](?=\s*\|)")
# A number, with its thousands grouped by commas (`1,719,061`) or not, and
# its decimals: a count that grows by a digit group is the same number on the
# same line, and a fraction that varies varies whole (strace -c's `1.92`).
NUMBER = re.compile(r"(\d{1,3}(?:,\d{3})+(?![\d,])(?:\.\d+)?|\d+(?:\.\d+)?)")
WORD = re.compile(r"[A-Za-z]{2,}")
# A quoted string with a byte escaped in it (a tracer's copy of a buffer, as
# strace's `getrandom("\x8f\x2b...", 8, ...)`): what bytes it holds, and
# how many of them print as themselves, is the run's.
ESCAPED_STRING = re.compile(r'"(?:[^"\\]|\\.)*\\(?:x[0-9a-fA-F]{2}|[0-7]{1,3})(?:[^"\\]|\\.)*"')
HEX_NUMBER = re.compile(r"\b0[xX](?:ADDR|[0-9a-fA-F]+)\b")
# A word, for a line's layout, digits and all (strace -c's `prlimit64`).
LAYOUT_WORD = re.compile(r"\b[A-Za-z_][\w.-]*")


# A value of a line, for its shape: a quoted string of escaped bytes, a
# hexadecimal number (or an address already normalised) or a decimal one.
# A number a template made wild (`#`) is a value too.
VALUE = re.compile(r'({}|{}|{}|#)'.format(ESCAPED_STRING.pattern, HEX_NUMBER.pattern, NUMBER.pattern[1:-1]))


def values(line):
    """(a normalised line's shape, its tokens): the text between its values,
    which says what the line says whatever values it holds, and the line
    split at them, the values at the odd places."""
    tokens = VALUE.split(line)
    return tuple(tokens[0::2]), tokens


def shape(line):
    """A line with each value as a mark: two lines of one shape differ only
    in what a run may vary."""
    return "N".join(values(line)[0])


def layout(line):
    """A line's text between its values, with its words as marks: the
    rows of one table, whatever each row's label."""
    return values(LAYOUT_WORD.sub("W", line))[0]


def _epoch(match, now=None):
    now = time.time() if now is None else now
    return "EPOCH" if abs(int(match.group(0)) - now) <= EPOCH_WINDOW else match.group(0)


class Argument(str):
    """A program's argument among the paths to replace: replaced where it
    stands as a word of its own (`Command: PROGRAM end+0`), never inside
    another (the probe's `0` in an address, `0x7f51d507a740`, or a count)."""

    def replace_in(self, line, word):
        return re.sub(r"(?<!\S){}(?!\S)".format(re.escape(self)), word, line)


def normalise(line, paths=()):
    """A line with what changes from run to run whatever the program does
    replaced by a fixed word. `paths`: (path, word) to replace first, longest
    first; an Argument only as a word of its own."""
    for path, word in paths:
        if isinstance(path, Argument) and path:
            line = path.replace_in(line, word)
        elif path:
            line = line.replace(path, word)
    line = PLOT_ROW.sub(r"\1 PLOT", line)
    line = MAPS.sub(r"\1INODE", line)
    line = RANGE.sub("0xADDR-0xADDR", line)
    line = RUN_PREFIX.sub(r"\1PID\2", line)
    line = PID_PREFIX.sub("[pid PID]", line)
    line = DATE.sub("DATE", line)
    line = CLOCK.sub("TIME", line)
    line = EPOCH.sub(_epoch, line)
    line = RATE.sub("RATE", line)
    line = RSS.sub(r"\1RSS", line)
    line = PAGE_FAULTS.sub(r"\1N", line)
    line = KERNEL_COUNTS.sub(lambda match: (match.group(1) or "") + "N" + (match.group(2) or ""), line)
    line = DURATION.sub("DURATION", line)
    line = UNIT_FIRST.sub(r"\1DURATION", line)
    line = HEX.sub("0xADDR", line)
    line = THREAD_COLUMN.sub("[TID]", line)
    return " ".join(line.split())


class Noise:
    """What differs between the clean runs, learnt from them; applied to every run."""

    def __init__(self):
        # (stream, the line's shape: its text between its values) -> the
        # values' places that vary
        self.templates = collections.defaultdict(set)
        # (stream, layout): the rows of a table that the whole program moved,
        # every value of each row wild.
        self.whole_layouts = set()
        # (stream, layout, values) -> the values' places that vary on a line
        # of that layout: on every line of it (the registers that a tracer
        # prints of any call, whatever the call takes).
        self.layouts = collections.defaultdict(set)
        self.optional = set()  # (stream, line)

    @staticmethod
    def parts(line):
        return values(line)

    def learn_pair(self, stream, first, second, whole=False):
        key, a = self.parts(first)
        key2, b = self.parts(second)
        if key != key2:
            return False
        if whole and any(a[i] != b[i] and NUMBER.fullmatch(a[i]) and NUMBER.fullmatch(b[i])
                         for i in range(1, len(a), 2)):
            # A count the whole program's other work moved: every value of
            # its line, and of every row of its table, which the next run's
            # timing may move where this one's did not. Values that are not
            # counts (an address, a register's leftover, random bytes) vary
            # on their own.
            self.templates[(stream, key)] |= set(range(1, len(a), 2))
            self.whole_layouts.add((stream, layout(first)))
        else:
            varied = {i for i in range(1, len(a), 2) if a[i] != b[i]}
            self.templates[(stream, key)] |= varied
            self.layouts[(stream, layout(first), len(a))] |= varied
        return True

    def template(self, stream, line):
        key, tokens = self.parts(line)
        if len(tokens) > 1 and (stream, layout(line)) in self.whole_layouts:
            wild = range(1, len(tokens), 2)
        else:
            wild = (self.templates.get((stream, key), set())
                    | self.layouts.get((stream, layout(line), len(tokens)), set()))
        if not wild:
            return line
        return "".join("#" if i in wild else t for i, t in enumerate(tokens))

    def apply(self, lines):
        """[(stream, line, raw)] -> the same with templates applied and noise left out."""
        out = []
        for stream, line, raw in lines:
            line = self.template(stream, line)
            if (stream, line) not in self.optional:
                out.append((stream, line, raw))
        return out


def pair_moved(noise, stream, a, b, whole=False):
    """Templates of lines that moved as their numbers changed: a table
    sorted by a time (strace -c's, by the seconds each system call took)
    puts the same line elsewhere in each run. Each line of `a` (unpaired
    lines of one run) is paired with the first of `b` (the other's) that has
    the same words and other numbers; (a's, b's) lines left unpaired."""
    left = list(b)
    alone = []
    for line in a:
        key = Noise.parts(line)[0]
        other = next((o for o in left if o != line and Noise.parts(o)[0] == key), None)
        if other is None:
            alone.append(line)
        else:
            left.remove(other)
            noise.learn_pair(stream, line, other, whole)
    return alone, left


def learn(clean_runs, whole_program_runs=()):
    """The noise of the clean runs, each a list of (stream, normalised line,
    raw). `whole_program_runs`: runs of other work than the clean runs'
    off the heap (the neutral control's), in the same form; a line on which
    one differs from the first clean run counts the whole program, all its
    numbers noise."""
    noise = Noise()
    first = clean_runs[0]
    unpaired = []
    for index, other in enumerate(list(clean_runs[1:]) + list(whole_program_runs)):
        whole = index >= len(clean_runs) - 1
        for stream in sorted({s for s, _, _ in first} | {s for s, _, _ in other}):
            a = [line for s, line, _ in first if s == stream]
            b = [line for s, line, _ in other if s == stream]
            matcher = difflib.SequenceMatcher(None, a, b, autojunk=False)
            unpaired_a, unpaired_b = [], []
            for tag, i1, i2, j1, j2 in matcher.get_opcodes():
                if tag == "equal":
                    continue
                left_a, left_b = list(a[i1:i2]), list(b[j1:j2])
                if tag == "replace":
                    for x, y in zip(a[i1:i2], b[j1:j2]):
                        if noise.learn_pair(stream, x, y, whole):
                            left_a.remove(x)
                            left_b.remove(y)
                unpaired_a += left_a
                unpaired_b += left_b
            unpaired_a, unpaired_b = pair_moved(noise, stream, unpaired_a, unpaired_b, whole)
            if whole:
                # Rows that the whole program's other work added to a table
                # (strace -c's row of a system call the clean program never
                # makes): the table counts the whole program, and its rows'
                # numbers vary with it, though the runs learnt from may
                # have happened to time each call alike.
                layouts = {layout(line) for line in a if NUMBER.search(line)}
                noise.whole_layouts |= {(stream, layout(line)) for line in unpaired_b
                                        if NUMBER.search(line) and layout(line) in layouts}
            unpaired += [(stream, line) for line in unpaired_a + unpaired_b]
    for stream, line in unpaired:
        noise.optional.add((stream, noise.template(stream, line)))
    # Templates and shapes may merge lines that were told apart; a line whose
    # count still differs between the clean runs is noise too.
    counts = [collections.Counter((s, noise.template(s, line)) for s, line, _ in run)
              for run in list(clean_runs) + list(whole_program_runs)]
    for key in set().union(*counts):
        if len({c[key] for c in counts}) > 1:
            noise.optional.add(key)
    return noise


def picked(lines, counts, others):
    """The lines whose (stream, line) `counts` holds more of, as many as it
    counts, in their order: first those whose own text the other side never
    has (of two calls alike but for values that vary, the one that differs
    is the one to quote), then the rest."""
    texts = {(s, normalise(raw)) for s, line, raw in others if counts[(s, line)] > 0}
    chosen = set()
    left = collections.Counter(counts)
    for own_text_first in (True, False):
        for index, (s, line, raw) in enumerate(lines):
            if index in chosen or left[(s, line)] <= 0:
                continue
            if own_text_first and texts and (s, normalise(raw)) in texts:
                continue
            chosen.add(index)
            left[(s, line)] -= 1
    return [entry for index, entry in enumerate(lines) if index in chosen]


def difference(baseline, run_lines):
    """(new lines, missing lines) of a run against the baseline, both already
    through the noise; new lines keep the run's order, each (stream, line, raw)."""
    base = collections.Counter((s, line) for s, line, _ in baseline)
    seen = collections.Counter((s, line) for s, line, _ in run_lines)
    return picked(run_lines, seen - base, baseline), picked(baseline, base - seen, run_lines)
