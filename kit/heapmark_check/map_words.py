"""The map in words: its lines of text, a run of places a verdict each
(ranges_text, in the form read_ranges reads back), and its sentences on
stale pointers, the reuse series' and the depth's."""

from .map_points import ACCESSES, BLOCK, DEPTH, DEPTH_ACCESS, REUSE, REUSE_COUNTS, SIDE_NAMES, SIDES, \
    depth_summary, grid
from .verdicts import SILENT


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


def the_depth(measured, depths):
    """(summary, Outcome) of the map's depth probe, or None: it has one
    access at most."""
    for access, outcome in measured.get(DEPTH, {}).items():
        return (depths or {}).get(access) or depth_summary(access, []), outcome
    return None


def reuse_series(measured):
    outcomes = measured.get(REUSE, {})
    return [(count, outcomes[count]) for count in REUSE_COUNTS if count in outcomes]
