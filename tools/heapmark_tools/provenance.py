"""Where and when each measured row was measured, kept in the row itself.

The measured files (docs/maps.json, docs/sizes.json, docs/depths.json) are
written a row at a time: a checker added later is measured alone, perhaps
on another machine, and its row joins the others. So each row says its own

  "provenance": {"measured": "YYYY-MM-DD HH:MM UTC", "machine": "...",
                 "versions": {package: version, ...}}

(the versions of its own checker's packages, the compilers its command
names and the C library), and a caption says where the rows differ rather
than name one machine for all of them.
"""

import collections
import datetime

FIELD = "provenance"


class Missing(ValueError):
    pass


def of(row):
    return row[FIELD]


def read(name, row):
    """The row's provenance, checked: Missing naming what it lacks."""
    provenance = row.get(FIELD)
    if not isinstance(provenance, dict):
        raise Missing("{}: no `{}` (its date, machine and versions)".format(name, FIELD))
    for field, kind in (("measured", str), ("machine", str), ("versions", dict)):
        if not isinstance(provenance.get(field), kind) or not provenance[field]:
            raise Missing("{}: its `{}` has no `{}`".format(name, FIELD, field))
    try:
        datetime.date.fromisoformat(provenance["measured"][:10])
    except ValueError:
        raise Missing("{}: measured {!r}, not a date YYYY-MM-DD".format(name, provenance["measured"])) from None
    return provenance


def day(provenance):
    return provenance["measured"][:10]


def where(rows):
    """[(date, machine, [row names])], the most rows first."""
    groups = collections.defaultdict(list)
    for name, row in rows.items():
        provenance = of(row)
        groups[(day(provenance), provenance["machine"])].append(name)
    return sorted(((when, machine, sorted(members)) for (when, machine), members in groups.items()),
                  key=lambda group: (-len(group[2]), group[0], group[1]))


def measured_on(rows):
    """"2026-12-16 on MACHINE"; where rows differ, the others named with
    theirs: "2026-12-16 on A; asan, lsan on 2026-12-15; leaktracer on
    2026-12-20 on B"."""
    groups = where(rows)
    if not groups:
        return "never"
    when, machine, _ = groups[0]
    parts = ["{} on {}".format(when, machine)]
    for other_when, other_machine, members in groups[1:]:
        parts.append("{} on {}{}".format(", ".join(members), other_when,
                                         "" if other_machine == machine else " on " + other_machine))
    return "; ".join(parts)


def versions(rows):
    """The versions the rows name, each package once; where rows name
    another version of a package than most of them, those rows with it."""
    seen = collections.defaultdict(lambda: collections.defaultdict(list))
    for name, row in rows.items():
        for package, version in of(row)["versions"].items():
            seen[package][version].append(name)
    parts = []
    for package in sorted(seen):
        kinds = sorted(seen[package].items(), key=lambda item: (-len(item[1]), item[0]))
        others = ["{}: {}".format(", ".join(sorted(members)), version) for version, members in kinds[1:]]
        parts.append("{}: {}{}".format(package, kinds[0][0], " ({})".format("; ".join(others)) if others else ""))
    return "; ".join(parts)


def caption(rows):
    """When, where and with what the rows were measured, in one sentence or
    two."""
    return "Measured {}. Versions: {}.".format(measured_on(rows), versions(rows))


def stamp(row, measured, machine, row_versions):
    row[FIELD] = {"measured": measured, "machine": machine, "versions": row_versions}
    return row
