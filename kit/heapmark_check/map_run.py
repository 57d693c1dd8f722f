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

from . import document as documents, judge, map_json, map_points
from .runs import Program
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
        self.points = collections.OrderedDict()  # (probe, size, point) -> Point
        self.twins = {}  # (probe, argument) -> Program
        self.waiting = collections.defaultdict(list)  # program name -> the points that wait on its runs
        self.judging = False  # whether the clean runs' baseline is there to judge with
        self.status = None
        self.notes = []
        # The block sizes mapped: --sizes, each with a map of its own, or
        # the program's alone. A map at one size is a map by size with one.
        self.by_size = getattr(args, "sizes", None) is not None
        self.sizes = list(args.sizes) if self.by_size else [map_points.BLOCK]
        # The points asked for at each size: --points, or the whole map
        # (by size, the bytes either side of each block and no reuse series).
        whole = map_points.size_places() if self.by_size else map_points.places()
        chosen = args.points if args.points is not None else {probe: whole for probe in map_points.ACCESSES}
        self.places = {probe: chosen.get(probe, []) for probe in map_points.ACCESSES}
        self.counts = tuple(chosen.get(map_points.REUSE, [])) if args.points is not None else (
            () if self.by_size else map_points.REUSE_COUNTS)
        self.depth_accesses = list(chosen.get(map_points.DEPTH, [])) if args.points is not None else [
            map_points.DEPTH_ACCESS]

    def start(self, session):
        """Queues the reuse series' first count, whose next ones wait on it,
        then the depth probe and the grid."""
        self.session = session
        if self.counts:
            self.add_point(map_points.REUSE, map_points.BLOCK, self.counts[0])
        for size in self.sizes:
            for access in self.depth_accesses:
                self.add_point(map_points.DEPTH, size, access)
            for access in map_points.ACCESSES:
                for point in self.places[access]:
                    self.add_point(access, size, point)

    def ended(self, session, run):
        self.judge_ready(run.program)

    def settle(self, session):
        # Points none of whose runs could start are judged here.
        self.judge_ready()

    def add_point(self, probe, size, point, first=False):
        # In a map by size, a point's size is the probe's last argument, its
        # twin's alike, and the last part of its name; the map of the
        # program's block gives the probes their own size.
        size_args = [str(size)] if self.by_size else []
        argument = str(point)
        name = "{}.{}".format(probe, "@".join([argument] + size_args))
        path = self.builds.probes[probe]
        arguments = (depth_arguments(point, size) if probe == map_points.DEPTH else [argument]) + size_args
        program = Program(name, path, True, self.args.runs, arguments)
        plain = Program(name + ".plain", path, False, 1, arguments)
        twin_argument = argument
        if probe in map_points.ACCESSES:
            twin_argument = str(map_points.twin_place(point, size))
        twin = self.twins.get((probe, twin_argument) + tuple(size_args))
        if twin is None:
            twin_arguments = arguments if probe == map_points.DEPTH else [twin_argument] + size_args
            twin = Program("{}.{}.twin".format(probe, "@".join([twin_argument] + size_args)),
                           self.builds.probe_twins[probe], True, self.args.runs, twin_arguments)
            self.twins[(probe, twin_argument) + tuple(size_args)] = twin
            self.session.enqueue(twin, first)
        self.session.enqueue(program, first)
        self.session.enqueue(plain, first)
        entry = Point(probe, point, program, plain, twin)
        self.points[(probe, size, point)] = entry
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
                    self.add_point(map_points.REUSE, map_points.BLOCK, count, first=True)

    def reuse_outcomes(self):
        return [self.points[key].outcome for key in ((map_points.REUSE, map_points.BLOCK, count)
                                                     for count in map_points.REUSE_COUNTS) if key in self.points]

    def measured(self, size):
        """{probe: {point: Outcome}} at one size."""
        measured = {}
        for (probe, at, point), entry in self.points.items():
            if at == size:
                measured.setdefault(probe, {})[point] = entry.outcome
        return measured

    def depths(self, size):
        """{access: map_points.depth_summary} of the depth probe's runs under
        the checker at one size."""
        return {point: map_points.depth_summary(point, [map_points.depth_told(depth_file_text(run))
                                                        for run in entry.program.runs], size)
                for (probe, at, point), entry in self.points.items() if probe == map_points.DEPTH and at == size}

    def results(self, session):
        """Itself, every point judged, with the map's status and notes: what
        its document reads (document.map_document)."""
        reacted = any(map_points.reacted(self.measured(size)) for size in self.sizes)
        self.status = EXIT_OK if reacted else EXIT_NOT_LOOKING
        self.notes = session.left_behind_notes()
        if self.status == EXIT_NOT_LOOKING:
            self.notes.append("the checker reacted to no point of the map: is it running?")
        return self

    def map_entries(self):
        """The map as its JSON document holds it (map_json.layout): each
        size's points, their runs' statuses, their twins' and their runs
        without the checker."""
        def runs(program):
            return [documents.run_entry(run) for run in program.runs]

        entries = []
        for size in self.sizes:
            at = [(key, point) for key, point in self.points.items() if key[1] == size]
            if not at and self.by_size:
                continue
            runs_of = {(probe, point): runs(entry.program) for (probe, _, point), entry in at}
            extra = {(probe, point): {"twin": {"argument": entry.twin.args[0], "runs": runs(entry.twin)},
                                      "plain": runs(entry.plain)[0] if entry.plain.runs else None}
                     for (probe, _, point), entry in at}
            entries.append((size, map_json.size_entry(self.measured(size), runs_of, extra, self.depths(size),
                                                      size, reuse=not self.by_size)))
        return map_json.layout(entries, self.by_size)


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
