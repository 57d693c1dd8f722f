"""What a checker case declares of its map, read from its lines (`# MAP:`,
`# DEPTH:`, `# SIZE:`; tests/judges/maps.py tells their forms), and what a
measured map says that they do not: shared by the maps' test, which measures
them, and the tests of the lines' reading."""

import re

from heapmark_check import map_points
from heapmark_check import verdicts as verdict_table

MAP_LINE = re.compile(r"^# MAP:\s*(\S+)\s+(.*?)\s*$", re.MULTILINE)
DEPTH_LINE = re.compile(r"^# DEPTH:(.*)$", re.MULTILINE)
SIZE_LINE = re.compile(r"^# SIZE:(.*)$", re.MULTILINE)
MAP_EDGE_LINE = re.compile(r"^# MAP-EDGE:\s*(.*?)\s*$", re.MULTILINE)
SIZE_FORM = re.compile(r"^\s*([1-9][0-9]*)\s+(write|read)\s+(\S.*?)\s*$")
DEPTH_FORM = re.compile(r"^\s*(read|write)\s+(\S+)\s+(\d+|\d+\.\.\d+|>\d+)(?:\s+with\s+(\S+)\s+=>\s+(\S.*?))?\s*$")
# What the judge says of a run that the system's memory fault ended with no
# word of the checker's: a crash only under the checker.
SYSTEM_FAULT = ("signal SIGSEGV, and not a word", "signal SIGBUS, and not a word")
# The runs of a place measured again because a run of it ended at the edge
# of the allocator's mapped memory: each run lays the heap out afresh, and
# every one of them must give the declared verdict.
EDGE_RUNS = 3


class DeclaredDepth:
    """One DEPTH line: the access, the verdict, the releases (least, most,
    or None, limit) and the setting (word, its replacement words)."""

    def __init__(self, line, access, verdict, releases, setting):
        self.line = line
        self.access = access
        self.verdict = verdict
        self.least, self.most, self.limit = releases
        self.setting = setting

    def wrong(self, entry):
        """What the measured depth object (map.depth) says that the line
        does not, or None."""
        if entry is None:
            return "no depth measured"
        problems = []
        if entry.get("verdict") != self.verdict.word:
            problems.append("declared {}, measured {}{}".format(
                self.verdict.word, entry.get("verdict"), ": " + entry["says"] if entry.get("says") else ""))
        each = entry.get("each", [])
        if self.limit is not None:
            wanted = ">{}".format(self.limit)
            if not each or any(value != wanted for value in each):
                problems.append("declared not back within {} releases, measured {}".format(self.limit, each))
        elif not each or any(not isinstance(value, int) or not self.least <= value <= self.most for value in each):
            declared = str(self.least) if self.least == self.most else "{}..{}".format(self.least, self.most)
            problems.append("declared {} releases, measured {}".format(declared, each))
        return "; ".join(problems) or None


def declared_depths(text, path):
    """The DEPTH lines of a case; ValueError naming one that cannot be read."""
    depths = []
    for match in DEPTH_LINE.finditer(text):
        form = DEPTH_FORM.match(match.group(1))
        try:
            if form is None:
                raise ValueError("ACCESS VERDICT K|K..M|>L [with WORD => WORDS...]")
            verdict = verdict_table.named(form.group(2))
        except (ValueError, KeyError) as error:
            raise ValueError("{}: `{}`: {}".format(path, match.group(0), error.args[0])) from None
        releases = form.group(3)
        if releases.startswith(">"):
            span = (None, None, int(releases[1:]))
        else:
            least, _, most = releases.partition("..")
            span = (int(least), int(most or least), None)
            if span[0] > span[1]:
                raise ValueError("{}: `{}`: the range runs backwards".format(path, match.group(0)))
        setting = (form.group(4), form.group(5).split()) if form.group(4) else None
        depths.append(DeclaredDepth(match.group(0), form.group(1), verdict, span, setting))
    return depths


def with_setting(command, setting):
    """The command with the checker's first word WORD (after `--`) replaced
    by WORDS; ValueError where the checker has no such word."""
    if setting is None:
        return list(command)
    word, words = setting
    start = command.index("--") + 1
    for index in range(start, len(command)):
        if command[index] == word:
            return command[:index] + words + command[index + 1:]
    raise ValueError("the checker's command has no word `{}` to change".format(word))


def declared_map(text, path):
    """{probe: {point: Verdict}} of a case's MAP lines; ValueError naming the
    line that cannot be read."""
    declared = {}
    for match in MAP_LINE.finditer(text):
        probe, ranges = match.group(1), match.group(2)
        try:
            points = map_points.read_ranges(probe, ranges)
        except ValueError as error:
            raise ValueError("{}: `{}`: {}".format(path, match.group(0), error.args[0])) from None
        mine = declared.setdefault(probe, {})
        for point, verdict in points.items():
            if mine.get(point, verdict) is not verdict:
                raise ValueError("{}: {} {} is declared both {} and {}".format(
                    path, probe, point, mine[point].word, verdict.word))
            mine[point] = verdict
    return declared


def declared_sizes(text, path):
    """{size: {access: {Place: Verdict}}} of a case's SIZE lines; ValueError
    naming the line that cannot be read."""
    declared = {}
    for match in SIZE_LINE.finditer(text):
        form = SIZE_FORM.match(match.group(1))
        try:
            if form is None:
                raise ValueError("SIZE ACCESS RANGES, as `13 write silent end+0..end+2, caught end+3`")
            points = map_points.read_ranges(form.group(2), form.group(3))
            inside = [point for point in points if point.side == "inside"]
            if inside:
                raise ValueError("{} is inside the block: a size's map holds the bytes around it".format(inside[0]))
        except ValueError as error:
            raise ValueError("{}: `{}`: {}".format(path, match.group(0), error.args[0])) from None
        mine = declared.setdefault(int(form.group(1)), {}).setdefault(form.group(2), {})
        for point, verdict in points.items():
            if mine.get(point, verdict) is not verdict:
                raise ValueError("{}: size {} {} {} is declared both {} and {}".format(
                    path, form.group(1), form.group(2), point, mine[point].word, verdict.word))
            mine[point] = verdict
    return declared


def sizes_options(declared):
    """--sizes and --points options naming every declared size and place."""
    union = {}
    for probes in declared.values():
        for probe, points in probes.items():
            union.setdefault(probe, {}).update(points)
    return ["--sizes", ",".join(str(size) for size in sorted(declared))] + points_options(union)


def size_disagreements(declared, document):
    """Lines naming each declared place, at its size, whose measured verdict differs."""
    lines = []
    measured = document.get("map", {}).get(map_points.SIZES, {})
    for size, probes in sorted(declared.items()):
        lines += ["size {}: {}".format(size, line)
                  for line in disagreements(probes, {"map": measured.get(str(size), {})})]
    return lines


def points_options(declared):
    """--points options naming every declared point, as ranges of neighbours."""
    options = []
    for probe, points in declared.items():
        ordered = map_points.REUSE_COUNTS if probe == map_points.REUSE else map_points.every_place()
        chosen = [point for point in ordered if point in points]
        options += ["--points", "{} {}".format(probe, ", ".join(str(point) for point in chosen))]
    return options


def disagreements(declared, document):
    """Lines naming each declared point whose measured verdict differs."""
    lines = []
    for probe, points in declared.items():
        measured = document.get("map", {}).get(probe, {})
        ordered = map_points.REUSE_COUNTS if probe == map_points.REUSE else map_points.every_place()
        for point in (point for point in ordered if point in points):
            entry = measured.get(str(point))
            if entry is None:
                if probe == map_points.REUSE:
                    # The series ends at its first silent count: a count
                    # declared after it was never run.
                    lines.append("{} {}: declared {}, not measured (the series ended before it)".format(
                        probe, point, points[point].word))
                else:
                    lines.append("{} {}: declared {}, not measured".format(probe, point, points[point].word))
            elif entry["verdict"] != points[point].word:
                lines.append("{} {}: declared {}, measured {}{}".format(
                    probe, point, points[point].word, entry["verdict"], ": " + entry["says"] if entry["says"] else ""))
    return lines


def edge_reason(text):
    """The case's `# MAP-EDGE:` lines as one text, or None without one: why
    its allocator now and then puts the block at the edge of the memory it
    has mapped, so that a byte beside it is no neighbour's but unmapped."""
    return " ".join(MAP_EDGE_LINE.findall(text)) or None


def at_the_edge(entry, verdict):
    """Whether a measured place differs from its declared silence by the
    system's memory fault alone: caught, or varies, where the runs that did
    not stay silent ended by SIGSEGV or SIGBUS and the checker said nothing."""
    return (verdict is verdict_table.SILENT and entry is not None and entry.get("verdict") in ("caught", "varies")
            and entry.get("says") in SYSTEM_FAULT)


def edge_points(declared, document):
    """{probe: {place: Verdict}} of the declared places whose measured
    verdict differs by the system's memory fault alone (at_the_edge)."""
    again = {}
    for probe, points in declared.items():
        measured = document.get("map", {}).get(probe, {})
        for point, verdict in points.items():
            if probe in map_points.ACCESSES and at_the_edge(measured.get(str(point)), verdict):
                again.setdefault(probe, {})[point] = verdict
    return again


def size_edge_points(declared, document):
    """edge_points at each declared size: {size: {probe: {place: Verdict}}}."""
    measured = document.get("map", {}).get(map_points.SIZES, {})
    again = {}
    for size, probes in declared.items():
        found = edge_points(probes, {"map": measured.get(str(size), {})})
        if found:
            again[size] = found
    return again


def without(declared, taken):
    """The declared points but those of `taken` (both {probe: {point: Verdict}})."""
    return {probe: {point: verdict for point, verdict in points.items() if point not in taken.get(probe, {})}
            for probe, points in declared.items()}


def sizes_without(declared, taken):
    return {size: without(probes, taken.get(size, {})) for size, probes in declared.items()}
