"""The map of where a checker stops around heapmark's block: the probe
programs' arguments, the order they are shown in, the rule that ends the
reuse probe's series, the depth probe's count, and the map's text and JSON
forms.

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
import json

from . import verdicts as verdict_table
from .verdicts import NOT_RUN, SILENT, TIMEOUT, VARIES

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


# --- Text ---------------------------------------------------------------------

def runs_of(points):
    """[(verdict word, [point, ...])] of consecutive points with one verdict;
    points: [(point, Outcome)] in order."""
    merged = []
    for point, outcome in points:
        word = outcome.verdict.word
        if merged and merged[-1][0] == word:
            merged[-1][1].append(point)
        else:
            merged.append((word, [point]))
    return merged


def span(points):
    """A run of places as its lowest..highest byte, or one place."""
    if len(points) == 1:
        return str(points[0])
    low, high = sorted((points[0], points[-1]), key=lambda point: point.position)
    return "{}..{}".format(low, high)


def count_span(counts):
    return str(counts[0]) if len(counts) == 1 else "{}..{}".format(counts[0], counts[-1])


def ranges_text(points, spanner=span):
    return ", ".join("{} {}".format(word, spanner(run)) for word, run in runs_of(points))


def free_clause(outcomes):
    """What the reuse series says of a stale pointer whose block is still
    free; outcomes: [(count, Outcome)] in order."""
    first = next(((count, outcome) for count, outcome in outcomes if not outcome.caught), None)
    if first is None:
        counts = [str(count) for count, _ in outcomes]
        listed = counts[0] if len(counts) == 1 else ", ".join(counts[:-1]) + " and " + counts[-1]
        return "a stale pointer is caught while its block is free (read after {} same-size release{})".format(
            listed, plural(outcomes[-1][0]))
    count, outcome = first
    if outcome.verdict is SILENT:
        if count == outcomes[0][0]:
            return "a stale pointer is silent even while its block is free"
        return "a stale pointer is caught while its block is free, but silent after {} same-size release{}".format(
            count, plural(count))
    return "a read through a stale pointer into its free block is {} after {} same-size release{}".format(
        outcome.verdict.word, count, plural(count))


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


def releases_text(summary):
    """K same-size releases (B bytes), or a range of them."""
    if "most" in summary:
        return "{} to {} same-size releases ({} to {} bytes)".format(
            summary["releases"], summary["most"], summary["bytes"], summary["most_bytes"])
    return "{} same-size release{} ({} bytes)".format(summary["releases"], plural(summary["releases"]),
                                                      summary["bytes"])


def depth_clause(summary, outcome, size=BLOCK):
    """What the depth probe says at a block of `size` bytes: after how many
    same-size releases the allocator hands a released address back, and
    what the access through the stale pointer into the block, live again,
    gets."""
    access = summary.get("access", DEPTH_ACCESS)
    verdict = outcome.verdict.word if outcome is not None else "not judged"
    if "releases" in summary:
        if "most" not in summary and summary["releases"] == 0:
            where = "the allocator hands the address back at once (after 0 same-size releases)"
        else:
            where = "after {} the allocator hands the address back".format(releases_text(summary))
        also = "" if "limit" not in summary else " (in other runs not within {} releases)".format(summary["limit"])
        return "{}{}, and a {} through the stale pointer is {}".format(where, also, access, verdict)
    if "limit" in summary:
        return ("the allocator did not hand the address back within {} same-size releases ({} bytes): held back"
                " for more than {}".format(summary["limit"], summary["limit"] * size, summary["limit"]))
    return "the depth probe told no count ({} under the checker)".format(verdict)


def stale_sentence(series, depth=None, size=BLOCK):
    """The map's sentence on stale pointers: the reuse series (caught while
    the block is free?) and the depth (when is it someone else's, and what
    does an access then get); depth: (summary, Outcome) or None."""
    clauses = []
    if series:
        clauses.append(free_clause(series))
    if depth is not None:
        clauses.append(depth_clause(*depth, size=size))
    return "; ".join(clauses)


def plural(count):
    return "" if count == 1 else "s"


def line_label(access, side):
    return "{} {}".format(access, SIDE_NAMES[side])


LABEL_WIDTH = max(len(line_label(access, side)) for access in ACCESSES for side in SIDES)


def text(measured, depths=None, size=BLOCK):
    """The map at one block size as lines of text. measured: {access:
    {Place: Outcome}}, {REUSE: {count: Outcome}} and {DEPTH: {access:
    Outcome}}; depths: {access: depth_summary}; a side with no place
    measured has no line."""
    lines = []
    for access in ACCESSES:
        outcomes = measured.get(access, {})
        for side in SIDES:
            points = [(point, outcomes[point]) for point in grid(side) if point in outcomes]
            if points:
                lines.append("{:{}}  {}".format(line_label(access, side), LABEL_WIDTH, ranges_text(points)))
    series = reuse_series(measured)
    if series:
        lines.append("{:{}}  {}".format("read after reuse", LABEL_WIDTH, ranges_text(series, count_span)))
    depth = the_depth(measured, depths)
    if series or depth:
        lines.append(stale_sentence(series, depth, size))
    return "\n".join(lines) + "\n"


def map_text(maps, by_size):
    """The text of a map: maps, [(size, measured, depths)] as text() takes
    them, one a block size. A map by size (--sizes) heads each size's lines
    with its size; the map of the program's block alone is its lines."""
    if not by_size:
        return "".join(text(measured, depths, size) for size, measured, depths in maps)
    lines = []
    for size, measured, depths in maps:
        lines.append("{} byte{}".format(size, plural(size)))
        lines += ["  " + line for line in text(measured, depths, size).splitlines()]
    return "\n".join(lines) + "\n"


def document_text(document):
    """The text of a map's JSON document."""
    return map_text([(size, measured_from({"map": entry}), depths_from({"map": entry}))
                     for size, entry in sizes_of(document)], sized(document))


def the_depth(measured, depths):
    """(summary, Outcome) of the map's depth probe, or None: it has one
    access at most."""
    for access, outcome in measured.get(DEPTH, {}).items():
        return (depths or {}).get(access) or depth_summary(access, []), outcome
    return None


def reuse_series(measured):
    outcomes = measured.get(REUSE, {})
    return [(count, outcomes[count]) for count in REUSE_COUNTS if count in outcomes]


# --- JSON ---------------------------------------------------------------------

def point_document(outcome, runs, extra=None):
    document = {"verdict": outcome.verdict.word, "says": outcome.says, "runs": runs}
    if outcome.verdict is VARIES:
        document["counts"] = {verdict.word: count for verdict, count in outcome.counts.items()}
    document.update(extra or {})
    return document


def size_entry(measured, runs=None, extra=None, depths=None, size=BLOCK, reuse=True):
    """The map at one block size as its JSON document holds it. runs:
    {(probe, point): [run, ...]} as the fault runs give them; extra:
    {(probe, point): {key: value}} added to the point's entry (the twin's and
    the plain run's statuses); depths: {access: depth_summary}; reuse:
    whether it has the reuse series' key. The depth is one object, its
    access one of its fields."""
    runs = runs or {}
    extra = extra or {}
    map_document = collections.OrderedDict()
    for access in ACCESSES:
        outcomes = measured.get(access, {})
        map_document[access] = collections.OrderedDict(
            (str(point), point_document(outcomes[point], runs.get((access, point), []), extra.get((access, point))))
            for point in every_place() if point in outcomes)
    if reuse:
        map_document[REUSE] = collections.OrderedDict(
            (str(count), point_document(outcome, runs.get((REUSE, count), []), extra.get((REUSE, count))))
            for count, outcome in reuse_series(measured))
    depth = the_depth(measured, depths)
    if depth is not None:
        summary, outcome = depth
        depth_entry = collections.OrderedDict(summary)
        depth_entry.update(point_document(outcome, runs.get((DEPTH, summary["access"]), []),
                                          extra.get((DEPTH, summary["access"]))))
        depth_entry["sentence"] = depth_clause(summary, outcome, size)
        map_document[DEPTH] = depth_entry
    return map_document


def layout(entries, by_size):
    """A map's `map` from its entries at each size, [(size, entry)]: by size
    (--sizes), each under its decimal key in `sizes`; else the one entry."""
    if not by_size:
        return entries[0][1] if entries else {}
    return {SIZES: collections.OrderedDict((str(size), each) for size, each in entries)}


def document(checker, measured, runs, status, notes=(), extra=None, depths=None):
    """A JSON document of the map of the program's block (size_entry)."""
    return {"checker": list(checker), "map": size_entry(measured, runs, extra, depths), "schema": SCHEMA,
            "exit": status, "notes": list(notes)}


def sized(document):
    """Whether a map's JSON document is a map by size (--sizes)."""
    return SIZES in document.get("map", {})


def sizes_of(document):
    """[(size, entry)] of a map's JSON document, sizes ascending: the one
    entry of the program's block, or each of a map by size."""
    maps = document.get("map", {})
    if not sized(document):
        return [(BLOCK, maps)]
    return sorted(((int(size), each) for size, each in maps[SIZES].items() if isinstance(each, dict)),
                  key=lambda item: item[0])


def map_entries(document):
    """[(probe, key, entry)] of a map's JSON document: each place and count
    by its key, the depth by its access; at each size of a map by size, its
    places and depth as KEY@SIZE."""
    found = []
    by_size = sized(document)
    for size, probes in sizes_of(document):
        suffix = "@{}".format(size) if by_size else ""
        for probe, entries in probes.items():
            if not isinstance(entries, dict) or probe == SIZES:
                continue
            if probe == DEPTH:
                found.append((probe, "{}{}".format(entries.get("access"), suffix), entries))
            else:
                found.extend((probe, key + suffix, each) for key, each in entries.items())
    return found


def dumps(map_document):
    return json.dumps(map_document, indent=2) + "\n"


def measured_from(map_document):
    """{probe: {point: Outcome}} read back from a JSON document's map."""
    measured = {}
    for probe, points in map_document["map"].items():
        if probe == DEPTH:
            measured[DEPTH] = {points["access"]: outcome_from(points, points.get("says", ""))}
            continue
        outcomes = {}
        for key, entry in points.items():
            point = int(key) if probe == REUSE else place(key)
            outcomes[point] = outcome_from(entry, entry.get("says", ""))
        measured[probe] = outcomes
    return measured


# --- Ranges read back ----------------------------------------------------------

def outcome_from(entry, says):
    counts = {verdict_table.named(word): count for word, count in entry.get("counts", {}).items()}
    return verdict_table.Outcome(verdict_table.named(entry["verdict"]), says, counts)


DEPTH_FIELDS = ("access", "releases", "bytes", "most", "most_bytes", "limit", "each")


def depths_from(map_document):
    """{access: depth_summary} read back from a JSON document's map."""
    entry = map_document["map"].get(DEPTH)
    if entry is None:
        return {}
    return {entry["access"]: collections.OrderedDict((key, entry[key]) for key in DEPTH_FIELDS if key in entry)}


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
