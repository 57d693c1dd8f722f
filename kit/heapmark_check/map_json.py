"""The map as its JSON document holds it: one block size's points
(size_entry), the sizes of a map by size (layout), and the map read back
from a document (sizes_of, map_entries, measured_from, depths_from)."""

import collections
import json

from . import verdicts as verdict_table
from .document import SCHEMA
from .map_points import ACCESSES, BLOCK, DEPTH, REUSE, SIZES, every_place, place
from .map_words import depth_clause, map_text, reuse_series, the_depth
from .verdicts import VARIES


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


def document_text(document):
    """The text of a map's JSON document."""
    return map_text([(size, measured_from({"map": entry}), depths_from({"map": entry}))
                     for size, entry in sizes_of(document)], sized(document))
