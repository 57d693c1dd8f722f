"""The map of where a checker stops around heapmark's block: the probe
programs' arguments, the order they are shown in, the rule that ends the
reuse probe's series, the depth probe's count and the block sizes; the
map's words are map_words', its JSON map_json's.

A place is written relative to the program's 128-byte block: `start+K` is the
block's byte K (0 to 127), `start-K` the K-th byte before it (start-1 the byte
just before), `end+K` the byte K past its end (end+0 the first byte after
it). The write and read probes take a place; the reuse probe takes a count N
of same-size blocks allocated and released between the release of the block
and the read through the stale pointer. The depth probe takes an access
(read or write): it waits for the allocator to hand the released address
back, tells how many same-size blocks it released first (the depth), and
makes the access through the stale pointer then, into a block that is live
again.

Nothing here runs a program: the command gives each point its Outcome.
"""

import collections

from . import verdicts as verdict_table
from .verdicts import NOT_RUN, SILENT, TIMEOUT

BLOCK = 128
# Every byte this close to the block is on the map; beyond, each power of
# two and the bytes either side of it, out to a mebibyte.
DENSE = 64
FAR = 1 << 20
SCHEMA = 1

ACCESSES = ("write", "read")
REUSE = "reuse"
DEPTH = "depth"
PROBES = ACCESSES + (REUSE, DEPTH)
SIDES = ("before", "inside", "past")
# The sides the map measures unless told otherwise. A place inside the block
# is an access the program may make: the same access as the twin's, judged
# against the twin, it tells nothing of where a checker stops, and under
# memcheck its 256 runs were a third of the map's time. --points still
# takes one.
MAPPED_SIDES = ("before", "past")
SIDE_NAMES = {"before": "before the start", "inside": "inside", "past": "past the end"}
# The reuse series asks only whether a stale pointer is caught while its
# block is still free: at once, after one same-size release, after a
# thousand. How long it stays free is the depth probe's to measure.
REUSE_COUNTS = (0, 1, 1000)
# The most same-size releases the depth probe waits through: past a
# quarantine of 256 MiB (AddressSanitizer's default hands a 128-byte block
# back after about two million).
DEPTH_LIMIT = 4000000
# ... and the most bytes: a quarantine holds bytes, not blocks, so a larger
# block waits through fewer releases (4,000,000 at 128 bytes, 3906 at 128
# KiB). A block the C library maps on its own never comes back, and a limit
# in releases alone had a checker that traces every allocation log 4,000,000
# of them at that size.
DEPTH_BYTES = DEPTH_LIMIT * 128
# The file, in a run's working directory, that the depth probe writes its
# count to: a name no checker writes, nothing the judge reads as a report.
DEPTH_FILE = "releases.txt"
# The access the map makes through the stale pointer when not told.
DEPTH_ACCESS = "read"


class Place(collections.namedtuple("Place", "side distance")):
    """A byte near the block. side: before (distance >= 1 bytes before the
    start), inside (distance: the byte's index) or past (distance >= 0 bytes
    after the end)."""

    __slots__ = ()

    def __str__(self):
        if self.side == "before":
            return "start-{}".format(self.distance)
        if self.side == "inside":
            return "start+{}".format(self.distance)
        return "end+{}".format(self.distance)

    @property
    def position(self):
        """The byte's offset from the block's first byte."""
        if self.side == "before":
            return -self.distance
        if self.side == "inside":
            return self.distance
        return BLOCK + self.distance


def place(text):
    """The Place a word names; ValueError for anything else."""
    for prefix, side, least, most in (("start-", "before", 1, None), ("start+", "inside", 0, BLOCK - 1),
                                      ("end+", "past", 0, None)):
        if text.startswith(prefix):
            digits = text[len(prefix):]
            if digits.isdigit() and (digits == "0" or not digits.startswith("0")):
                distance = int(digits)
                if distance >= least and (most is None or distance <= most):
                    return Place(side, distance)
            break
    raise ValueError("`{}` is not a place: start-K (K >= 1), start+K (0 to {}) or end+K (K >= 0)".format(
        text, BLOCK - 1))


def far_distances(least):
    """Each power of two up to FAR and the bytes either side of it, from least on."""
    distances = set()
    power = 1
    while power <= FAR:
        distances.update((power - 1, power, power + 1))
        power *= 2
    return sorted(distance for distance in distances if distance >= least)


def grid(side):
    """The places of one side, nearest the block first (inside: in byte order)."""
    if side == "inside":
        return [Place("inside", index) for index in range(BLOCK)]
    if side == "before":
        return [Place("before", distance) for distance in range(1, DENSE + 1)] + \
            [Place("before", distance) for distance in far_distances(DENSE + 1)]
    return [Place("past", distance) for distance in range(DENSE)] + \
        [Place("past", distance) for distance in far_distances(DENSE)]


def twin_place(point, size=BLOCK):
    """The place the clean twin of the write or read probe is given for
    `point` at a block of `size` bytes: the twin makes its access at the
    nearest byte inside the block, so one run of it at the block's first
    byte serves every place before the block, and one at its last byte every
    place past it. A place inside is an access as clean as the twin's own;
    the twin's run at the first byte serves them all, so that the map makes
    two twin runs a kind, not 130."""
    if point.side == "past":
        return Place("inside", size - 1)
    return Place("inside", 0)


def places():
    """The places the map measures: before the block, then past it."""
    return [point for side in MAPPED_SIDES for point in grid(side)]


def every_place():
    """Every place a probe can be given: before, inside, past."""
    return [point for side in SIDES for point in grid(side)]


def next_count(outcomes, counts=REUSE_COUNTS):
    """The reuse probe's next count of `counts`, given the outcomes so far in
    order; None when the series is over: at the first silent count, at the
    first that ran out of time or could not be judged (a larger count takes
    longer still), or after the last."""
    if any(outcome.verdict in (SILENT, TIMEOUT, NOT_RUN) for outcome in outcomes):
        return None
    if len(outcomes) >= len(counts):
        return None
    return counts[len(outcomes)]


def depth_told(text):
    """What one run of the depth probe wrote to its file: ("back", K) where
    the address came back after K same-size releases, ("held", L) where it
    did not within L; None for anything else (the run wrote nothing)."""
    if text is None or not text.endswith("\n"):
        return None
    word = text[:-1]
    if word.isdigit():
        return ("back", int(word))
    if word.startswith(">") and word[1:].isdigit():
        return ("held", int(word[1:]))
    return None


def depth_limit(size=BLOCK):
    """The most same-size releases the depth probe waits through at a block
    of SIZE bytes: DEPTH_LIMIT, or fewer where they would hold more than
    DEPTH_BYTES."""
    return max(1, min(DEPTH_LIMIT, DEPTH_BYTES // size))


def depth_summary(access, told, size=BLOCK):
    """The depth's JSON fields from each run's told value (depth_told) at a
    block of `size` bytes: releases (the least), most (where the runs
    differ), bytes (releases x size), limit (where some run's address did
    not come back within it), each run's word."""
    summary = collections.OrderedDict([("access", access)])
    back = [value for kind, value in (item for item in told if item) if kind == "back"]
    held = [value for kind, value in (item for item in told if item) if kind == "held"]
    if back:
        summary["releases"] = min(back)
        summary["bytes"] = min(back) * size
        if max(back) != min(back):
            summary["most"] = max(back)
            summary["most_bytes"] = max(back) * size
    if held:
        summary["limit"] = max(held)
    summary["each"] = [None if item is None else item[1] if item[0] == "back" else ">{}".format(item[1])
                       for item in told]
    return summary


# --- Ranges read back ----------------------------------------------------------

def points_between(probe, first, last):
    """The grid points of a probe from one end of a range to the other, both
    included: places by their byte, counts by their value."""
    if probe == REUSE:
        low, high = sorted((int(first), int(last)))
        return [count for count in REUSE_COUNTS if low <= count <= high]
    low, high = sorted((place(first).position, place(last).position))
    return [point for point in every_place() if low <= point.position <= high]


def read_ranges(probe, ranges):
    """{point: verdict} that a list of ranges says, in the form the text map
    prints them: `caught end+0..end+15, end+32, silent end+16..end+31`, each
    range after a verdict word having that verdict until the next word. A
    range holds the grid's points between its ends; a point given two
    different verdicts is a ValueError, as is a word that is no verdict."""
    if probe not in PROBES:
        raise ValueError("no probe `{}` (the probes: {})".format(probe, ", ".join(PROBES)))
    if probe == DEPTH:
        raise ValueError("the depth probe has no points, only an access: read or write")
    said, verdict = {}, None
    for item in (item.strip() for item in ranges.split(",")):
        words = item.split()
        if len(words) == 2:
            try:
                verdict = verdict_table.named(words[0])
            except KeyError as error:
                raise ValueError(error.args[0]) from None
            words = words[1:]
        if len(words) != 1 or verdict is None:
            raise ValueError("`{}`: a range is [VERDICT] FIRST..LAST or [VERDICT] POINT, the first with its"
                             " verdict".format(item))
        first, _, last = words[0].partition("..")
        try:
            points = points_between(probe, first, last or first)
        except ValueError as error:
            raise ValueError("`{}`: {}".format(item, error.args[0])) from None
        if not points:
            raise ValueError("`{}` holds no point of the map".format(item))
        for point in points:
            if said.get(point, verdict) is not verdict:
                raise ValueError("{} is said to be both {} and {}".format(point, said[point].word, verdict.word))
            said[point] = verdict
    return said


def chosen_points(texts):
    """{probe: [point, ...] in grid order} of --points values, each `PROBE
    RANGES` in read_ranges' form with or without verdict words."""
    chosen = {}
    for text in texts:
        probe, _, ranges = text.strip().partition(" ")
        if probe == DEPTH:
            access = ranges.strip() or DEPTH_ACCESS
            if access not in ACCESSES or chosen.get(DEPTH, {access}) != {access}:
                raise ValueError("`{}`: the depth probe makes one access, `depth read` or `depth write`".format(text))
            chosen[DEPTH] = {access}
            continue
        items = []
        for item in ranges.split(","):
            words = item.split()
            if len(words) == 2 and words[0] in verdict_table.WORDS:
                words = words[1:]
            items.append(" ".join(words))
        points = read_ranges(probe, "caught " + ", ".join(items)) if ranges.strip() else None
        if points is None:
            raise ValueError("`{}`: PROBE RANGE[, RANGE...], as `write end+0..end+15, start-1`".format(text))
        chosen.setdefault(probe, set()).update(points)
    order = {probe: (REUSE_COUNTS if probe == REUSE else ACCESSES if probe == DEPTH else every_place())
             for probe in chosen}
    return {probe: [point for point in order[probe] if point in points] for probe, points in chosen.items()}


def reacted(measured):
    """Whether the checker reacted to any point at all (else exit 3)."""
    return any(outcome.reacted for outcomes in measured.values() for outcome in outcomes.values())


# --- Block sizes ---------------------------------------------------------------
#
# --sizes maps blocks of other sizes than the program's: for each, the bytes
# either side of the block and the depth. Where a checker stops depends on
# the size: a guard page or a red zone is placed by the allocator's
# alignment, so a size that is not a multiple of it leaves bytes past the end
# that no guard covers, and a block past the C library's mmap threshold is a
# mapping of its own.

# What users obtain: sizes that are no multiple of any alignment (1, 13, 127,
# 129), a small one that fills its chunk exactly (24: the C library's least
# chunk holds 24 bytes), the program's 128, a page and a byte more, and
# 128 KiB, the C library's default mmap threshold (a block this size is
# mapped, not carved from the heap).
DEFAULT_SIZES = (1, 13, 24, 127, 128, 129, 4096, 4097, 131072)
# The word that names DEFAULT_SIZES to --sizes.
DEFAULT_SIZES_WORD = "default"
# The bytes mapped on either side of each size's block: the near bytes only,
# where guards and headers sit. The far powers of two are the default map's
# (at 128 bytes): at every size they would multiply its cost by the sizes.
SIZE_NEAR = 32
# The largest size --sizes takes: the probes' own limit.
SIZE_LIMIT = 1073741824
SIZES = "sizes"


def parse_sizes(text):
    """The sizes --sizes names: DEFAULT_SIZES for its word, else a comma list
    of decimal sizes, 1 to SIZE_LIMIT, each once, in ascending order;
    ValueError for anything else."""
    if text == DEFAULT_SIZES_WORD:
        return list(DEFAULT_SIZES)
    sizes = []
    for word in text.split(","):
        word = word.strip()
        if not word.isdigit() or word.startswith("0") or not 1 <= int(word) <= SIZE_LIMIT:
            raise ValueError("`{}` is not a block size: a list of sizes in bytes, 1 to {}, as `1,13,4097`, or `{}`"
                             " ({})".format(word, SIZE_LIMIT, DEFAULT_SIZES_WORD, ",".join(map(str, DEFAULT_SIZES))))
        if int(word) in sizes:
            raise ValueError("the size {} is named twice".format(word))
        sizes.append(int(word))
    return sorted(sizes)


def size_places():
    """The places mapped at each size: SIZE_NEAR bytes before the block, then
    SIZE_NEAR past it."""
    return [Place("before", distance) for distance in range(1, SIZE_NEAR + 1)] + \
        [Place("past", distance) for distance in range(SIZE_NEAR)]
