"""--map: the probe programs on the map's points (map_points), judged as the
faults are.

Each point's probe runs under the checker (--runs times) and once without
it; it is judged by the faults' judge against the probe's clean twin under
the checker, through what varies between the clean program's runs. The twin
of the write and read probes makes its one access at the nearest byte inside
the block, whatever place it is given (kit/faults.py), so one run of it at
that byte serves every place it stands for (map_points.twin_place). The reuse
probe's counts follow each other: the next starts when the last is judged
and was not silent. The depth probe and its twin are given the same
arguments; each run under the checker writes its count to a file in its
own working directory, read here once it has ended.
"""

import collections
import os

from . import judge, map_points, report, session as sessions
from .statuses import EXIT_NOT_LOOKING, EXIT_OK


class Point:
    """One point of the map: its probe's runs under the checker, the one run
    without it, and the twin's program (shared with other points)."""

    def __init__(self, probe, point, program, plain, twin):
        self.probe = probe
        self.point = point
        self.program = program
        self.plain = plain
        self.twin = twin
        self.outcome = None

    def programs(self):
        return [self.program, self.plain, self.twin]

    def ended(self):
        return all(run.over for program in self.programs() for run in program.runs)


class Map:
    """What a command with --map runs beside the clean programs: the map's
    points, each judged as soon as its runs and the clean runs have ended.
    The reuse series starts at its first count; each next count is queued
    once the last is judged."""

    def __init__(self, args, programs):
        self.args = args
        self.builds = programs
        self.session = None
        self.points = collections.OrderedDict()  # (probe, point) -> Point
        self.twins = {}  # (probe, argument) -> Program
        self.waiting = collections.defaultdict(list)  # program name -> the points that wait on its runs
        self.judging = False  # whether the clean runs' baseline is there to judge with
        self.status = None
        self.notes = []
        # The points asked for: --points, or the whole map.
        chosen = args.points if args.points is not None else {
            probe: map_points.places() for probe in map_points.ACCESSES}
        self.places = {probe: chosen.get(probe, []) for probe in map_points.ACCESSES}
        self.counts = tuple(chosen.get(map_points.REUSE, [])) if args.points is not None else map_points.REUSE_COUNTS
        self.depth_accesses = list(chosen.get(map_points.DEPTH, [])) if args.points is not None else [
            map_points.DEPTH_ACCESS]
        # --sizes: the block sizes mapped instead of the program's, or None.
        self.sizes = getattr(args, "sizes", None)

    def start(self, session):
        """Queues the reuse series' first count, whose next ones wait on it,
        then the depth probe and the grid."""
        self.session = session
        if self.sizes:
            self.add_sized_points()
            return
        if self.counts:
            self.add_point(map_points.REUSE, self.counts[0])
        for access in self.depth_accesses:
            self.add_point(map_points.DEPTH, access)
        for access in map_points.ACCESSES:
            for point in self.places[access]:
                self.add_point(access, point)

    def add_sized_points(self):
        """--sizes: at each size, the depth and the bytes either side of the
        block (map_points.size_places), or the --points chosen; no reuse
        series."""
        chosen = self.args.points
        for size in self.sizes:
            for access in self.depth_accesses:
                self.add_point(map_points.DEPTH, map_points.Sized(size, access))
            for access in map_points.ACCESSES:
                for point in (self.places[access] if chosen is not None else map_points.size_places()):
                    self.add_point(access, map_points.Sized(size, point))

    def ended(self, session, run):
        self.judge_ready(run.program)

    def settle(self, session):
        # Points none of whose runs could start are judged here.
        self.judge_ready()

    def add_point(self, probe, point, first=False):
        # A Sized point is its point at a block size of its own: the size is
        # the probe's last argument, its twin's alike.
        size = [str(point.size)] if isinstance(point, map_points.Sized) else []
        bare = point.point if size else point
        argument = str(bare)
        name = "{}.{}".format(probe, point)
        path = self.builds.probes[probe]
        arguments = (depth_arguments(bare, point.size if size else map_points.BLOCK) if probe == map_points.DEPTH
                     else [argument]) + size
        program = sessions.Program(name, path, True, self.args.runs, arguments)
        plain = sessions.Program(name + ".plain", path, False, 1, arguments)
        twin_argument = argument
        if probe in map_points.ACCESSES:
            twin_argument = str(map_points.sized_twin_place(bare, point.size) if size else map_points.twin_place(bare))
        twin = self.twins.get((probe, twin_argument) + tuple(size))
        if twin is None:
            twin_arguments = arguments if probe == map_points.DEPTH else [twin_argument] + size
            twin = sessions.Program("{}.{}.twin".format(probe, "@".join([twin_argument] + size)),
                                    self.builds.probe_twins[probe], True, self.args.runs, twin_arguments)
            self.twins[(probe, twin_argument) + tuple(size)] = twin
            self.session.enqueue(twin, first)
        self.session.enqueue(program, first)
        self.session.enqueue(plain, first)
        entry = Point(probe, point, program, plain, twin)
        self.points[(probe, point)] = entry
        for each in entry.programs():
            self.waiting[each.name].append(entry)

    def judge_ready(self, program=None):
        """Judges the points that wait on the program's runs (all, without
        one) whose runs have all ended, once the clean runs have; a reuse
        count judged may add the next."""
        baseline = self.session.baseline
        if baseline is None:
            return
        if not self.judging:
            # The clean runs have just ended: every point may be ready.
            self.judging = True
            program = None
        clean_plain = self.session.clean_plain()
        candidates = self.waiting.get(program.name, []) if program is not None else self.points.values()
        for point in list(candidates):
            if point.outcome is not None or not point.ended():
                continue
            point.outcome = judge.judge_fault(
                [run.recording() for run in point.program.runs], baseline, point.plain.runs[0].recording(),
                clean_plain, self.args.timeout, [run.recording() for run in point.twin.runs])
            if point.probe == map_points.REUSE:
                count = map_points.next_count(self.reuse_outcomes(), self.counts)
                if count is not None:
                    # The series waits on each count: its runs go first.
                    self.add_point(map_points.REUSE, count, first=True)

    def reuse_outcomes(self):
        return [self.points[(map_points.REUSE, count)].outcome for count in map_points.REUSE_COUNTS
                if (map_points.REUSE, count) in self.points]

    def measured(self):
        measured = {}
        for (probe, point), entry in self.points.items():
            measured.setdefault(probe, {})[point] = entry.outcome
        return measured

    def depths(self):
        """{access: map_points.depth_summary} of the depth probe's runs under
        the checker; with --sizes, {Sized: summary} at each size."""
        return {point: sized_depth(point, [map_points.depth_told(depth_file_text(run))
                                           for run in entry.program.runs])
                for (probe, point), entry in self.points.items() if probe == map_points.DEPTH}

    def text(self):
        """The map's lines of text, the points' and the depth's."""
        if self.sizes:
            return map_points.sizes_text(self.measured(), self.depths())
        return map_points.text(self.measured(), self.depths())

    def results(self, session):
        """Itself, every point judged, with the map's status and notes: what
        a report reads (report.MapReport)."""
        self.status = EXIT_OK if map_points.reacted(self.measured()) else EXIT_NOT_LOOKING
        self.notes = session.left_behind_notes()
        if self.status == EXIT_NOT_LOOKING:
            self.notes.append("the checker reacted to no point of the map: is it running?")
        return self

    def document(self, status, notes):
        """The map's JSON document (map_points.document)."""
        def runs(program):
            return [{"status": report.json_status(run.job.status), "seconds": round(run.job.seconds, 3)}
                    for run in program.runs]

        runs_of = {key: runs(point.program) for key, point in self.points.items()}
        extra = {key: {"twin": {"argument": point.twin.args[0], "runs": runs(point.twin)},
                       "plain": runs(point.plain)[0] if point.plain.runs else None}
                 for key, point in self.points.items()}
        make = map_points.sizes_document if self.sizes else map_points.document
        return make(self.args.checker, self.measured(), runs_of, status, notes, extra, self.depths())


def sized_depth(point, told):
    if isinstance(point, map_points.Sized):
        return map_points.sized_depth_summary(point.point, told, point.size)
    return map_points.depth_summary(point, told)


def depth_arguments(access, size):
    """The depth probe's arguments at a block of SIZE bytes, its twin's alike:
    one length for both, as a checker that counts instructions counts those
    spent reading them."""
    return [access, str(map_points.depth_limit(size)), map_points.DEPTH_FILE]


def depth_file_text(run):
    """What a run of the depth probe wrote to its file; None without one."""
    try:
        with open(os.path.join(run.job.cwd, map_points.DEPTH_FILE), "rb") as file:
            return file.read(64).decode("ascii", "replace")
    except OSError:
        return None
