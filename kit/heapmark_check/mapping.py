"""--map: the probe programs on the map's points (probemap), judged as the
faults are.

Each point's probe runs under the checker (--runs times) and once without
it; it is judged by the faults' judge against the probe's clean twin under
the checker, through what varies between the clean program's runs. The twin
of the write and read probes makes its one access at the nearest byte inside
the block, whatever place it is given (kit/faults.py), so one run of it at
that byte serves every place it stands for (probemap.twin_place). The reuse
probe's counts follow each other: the next starts when the last is judged
and was not silent. The depth probe and its twin are given the same
arguments; each run under the checker writes its count to a file in its
own working directory, read here once it has ended.
"""

import collections
import os
import time

from . import html, judge, picture, probemap, report, session as sessions
from .errors import EXIT_CANNOT_RUN, EXIT_NOT_LOOKING, EXIT_OK, Stop
from .verdicts import VERDICTS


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


class MapSession:
    def __init__(self, args, programs, workdir):
        self.args = args
        self.builds = programs
        self.session = sessions.Session(args, workdir, programs.says)
        self.points = collections.OrderedDict()  # (probe, point) -> Point
        self.twins = {}  # (probe, argument) -> Program
        self.baseline = None
        self.waiting = collections.defaultdict(list)  # program name -> the points that wait on its runs
        # The points asked for: --points, or the whole map.
        chosen = args.points if args.points is not None else {
            probe: probemap.places() for probe in probemap.ACCESSES}
        self.places = {probe: chosen.get(probe, []) for probe in probemap.ACCESSES}
        self.counts = tuple(chosen.get(probemap.REUSE, [])) if args.points is not None else probemap.REUSE_COUNTS
        self.depth_accesses = list(chosen.get(probemap.DEPTH, [])) if args.points is not None else [
            probemap.DEPTH_ACCESS]
        self.queue = collections.deque()
        self.progress = report.Progress(0)
        # --sizes: the block sizes mapped instead of the program's, or None.
        self.sizes = getattr(args, "sizes", None)

    def enqueue(self, program, first=False):
        jobs = self.session.jobs_of(self.session.add(program))
        self.progress.total += len(jobs)
        if first:
            self.queue.extendleft(reversed(jobs))
        else:
            self.queue.extend(jobs)

    def add_point(self, probe, point, first=False):
        # A Sized point is its point at a block size of its own: the size is
        # the probe's last argument, its twin's alike.
        size = [str(point.size)] if isinstance(point, probemap.Sized) else []
        bare = point.point if size else point
        argument = str(bare)
        name = "{}.{}".format(probe, point)
        path = self.builds.probes[probe]
        arguments = (depth_arguments(bare) if probe == probemap.DEPTH else [argument]) + size
        program = sessions.Program(name, path, True, self.args.runs, arguments)
        plain = sessions.Program(name + ".plain", path, False, 1, arguments)
        twin_argument = argument
        if probe in probemap.ACCESSES:
            twin_argument = str(probemap.sized_twin_place(bare, point.size) if size else probemap.twin_place(bare))
        twin = self.twins.get((probe, twin_argument) + tuple(size))
        if twin is None:
            twin_arguments = arguments if probe == probemap.DEPTH else [twin_argument] + size
            twin = sessions.Program("{}.{}.twin".format(probe, "@".join([twin_argument] + size)),
                                    self.builds.probe_twins[probe], True, self.args.runs, twin_arguments)
            self.twins[(probe, twin_argument) + tuple(size)] = twin
            self.enqueue(twin, first)
        self.enqueue(program, first)
        self.enqueue(plain, first)
        entry = Point(probe, point, program, plain, twin)
        self.points[(probe, point)] = entry
        for each in entry.programs():
            self.waiting[each.name].append(entry)

    def judge_ready(self, program=None):
        """Judges the points that wait on the program's runs (all, without
        one) whose runs have all ended, once the clean runs have; a reuse
        count judged may add the next."""
        if self.baseline is None:
            control = self.session.programs["control"].runs
            neutral = self.session.programs["neutral"].runs
            if not all(run.over for run in control + neutral):
                return
            self.baseline = judge.Baseline.of_clean([run.recording() for run in control], self.session.program_says,
                                                    sessions.neutral_recordings(self.session))
            program = None
        clean_plain = self.session.programs["plain"].runs[0].recording()
        candidates = self.waiting.get(program.name, []) if program is not None else self.points.values()
        for point in list(candidates):
            if point.outcome is not None or not point.ended():
                continue
            point.outcome = judge.judge_fault(
                [run.recording() for run in point.program.runs], self.baseline, point.plain.runs[0].recording(),
                clean_plain, self.args.timeout, [run.recording() for run in point.twin.runs])
            if point.probe == probemap.REUSE:
                count = probemap.next_count(self.reuse_outcomes(), self.counts)
                if count is not None:
                    # The series waits on each count: its runs go first.
                    self.add_point(probemap.REUSE, count, first=True)

    def reuse_outcomes(self):
        return [self.points[(probemap.REUSE, count)].outcome for count in probemap.REUSE_COUNTS
                if (probemap.REUSE, count) in self.points]

    def measured(self):
        measured = {}
        for (probe, point), entry in self.points.items():
            measured.setdefault(probe, {})[point] = entry.outcome
        return measured

    def depths(self):
        """{access: probemap.depth_summary} of the depth probe's runs under
        the checker; with --sizes, {Sized: summary} at each size."""
        return {point: sized_depth(point, [probemap.depth_told(depth_file_text(run)) for run in entry.program.runs])
                for (probe, point), entry in self.points.items() if probe == probemap.DEPTH}


def sized_depth(point, told):
    if isinstance(point, probemap.Sized):
        return probemap.sized_depth_summary(point.point, told, point.size)
    return probemap.depth_summary(point, told)


def depth_arguments(access):
    """The depth probe's arguments, its twin's alike: one length for both, as a
    checker that counts instructions counts those spent reading them."""
    return [access, str(probemap.DEPTH_LIMIT), probemap.DEPTH_FILE]


def depth_file_text(run):
    """What a run of the depth probe wrote to its file; None without one."""
    try:
        with open(os.path.join(run.job.cwd, probemap.DEPTH_FILE), "rb") as file:
            return file.read(64).decode("ascii", "replace")
    except OSError:
        return None


def run_map(args, programs, workdir, runner):
    """Runs the clean program and every point of the map: the MapSession,
    every point judged. A reported clean program stops it (Stop, exit 2)."""
    mapping = MapSession(args, programs, workdir)
    # The clean program's runs first, so that a setup that cannot run, or
    # reports the clean program, ends the command within seconds; then the
    # reuse series, whose counts wait on each other, and the grid.
    mapping.enqueue(sessions.Program("plain", programs.clean, False, 1))
    mapping.enqueue(sessions.Program("control", programs.clean, True, max(sessions.CLEAN_RUNS, args.runs)))
    mapping.enqueue(sessions.neutral_program(programs))
    if mapping.sizes:
        add_sized_points(mapping)
    else:
        if mapping.counts:
            mapping.add_point(probemap.REUSE, mapping.counts[0])
        for access in mapping.depth_accesses:
            mapping.add_point(probemap.DEPTH, access)
        for access in probemap.ACCESSES:
            for point in mapping.places[access]:
                mapping.add_point(access, point)

    def done(job):
        run = mapping.session.ended(job)
        mapping.progress.tick("{} {}".format(run.program.name,
                                             run.job.status if run.job.error is None else "not started"))
        if args.keep:
            report.keep_run(args.keep, run)
        if run.program.name == "control":
            problem = sessions.clean_problem(run, mapping.session.programs["plain"].runs[0])
            if problem:
                raise problem
        mapping.judge_ready(run.program)

    try:
        while True:
            runner.run(mapping.queue, done)
            # Points none of whose runs could start are judged here.
            mapping.judge_ready()
            if not mapping.queue:
                break
    finally:
        mapping.progress.clear()
    return mapping


def add_sized_points(mapping):
    """--sizes: at each size, the depth and the bytes either side of the
    block (probemap.size_places), or the --points chosen; no reuse series."""
    chosen = mapping.args.points
    for size in mapping.sizes:
        for access in mapping.depth_accesses:
            mapping.add_point(probemap.DEPTH, probemap.Sized(size, access))
        for access in probemap.ACCESSES:
            for point in (mapping.places[access] if chosen is not None else probemap.size_places()):
                mapping.add_point(access, probemap.Sized(size, point))


def map_status(measured):
    return EXIT_OK if probemap.reacted(measured) else EXIT_NOT_LOOKING


def map_notes(mapping, status):
    notes = []
    left = sum(run.job.left_behind for program in mapping.session.programs.values() if program.checked
               for run in program.runs)
    if left:
        notes.append("the checker left {} process{} behind: killed".format(left, "" if left == 1 else "es"))
    if status == EXIT_NOT_LOOKING:
        notes.append("the checker reacted to no point of the map: is it running?")
    return notes


def text(mapping, seconds):
    measured = mapping.measured()
    counts = collections.Counter(point.outcome.verdict for point in mapping.points.values())
    runs = sum(len(program.runs) for program in mapping.session.programs.values() if program.checked)
    lines = probemap.sizes_text(measured, mapping.depths()) if mapping.sizes else probemap.text(
        measured, mapping.depths())
    return lines + "{} points: {}; {} runs under the checker in {:.1f} s\n".format(
        len(mapping.points), ", ".join("{} {}".format(counts[v], v.word) for v in VERDICTS if counts[v]), runs,
        seconds)


def document(mapping, status, notes):
    def runs(program):
        return [{"status": report.json_status(run.job.status), "seconds": round(run.job.seconds, 3)}
                for run in program.runs]

    runs_of = {key: runs(point.program) for key, point in mapping.points.items()}
    extra = {key: {"twin": {"argument": point.twin.args[0], "runs": runs(point.twin)},
                   "plain": runs(point.plain)[0] if point.plain.runs else None}
             for key, point in mapping.points.items()}
    make = probemap.sizes_document if mapping.sizes else probemap.document
    return make(mapping.args.checker, mapping.measured(), runs_of, status, notes, extra, mapping.depths())


def stopped_document(checker, stop):
    """The JSON document of a command stopped before any point was judged."""
    return {"checker": list(checker), "map": {}, "schema": probemap.SCHEMA, "exit": stop.status,
            "notes": [stop.message]}


def write_page(args, page, text, write):
    """The page into --output's file, and the text to write(); or the page alone."""
    if not args.output:
        write(page)
        return
    try:
        with open(args.output, "w") as file:
            file.write(page)
    except OSError as error:
        raise Stop(EXIT_CANNOT_RUN, "--output {}: {}".format(args.output, error.strerror))
    write(text)


def main(args, programs, workdir, runner, started, write, context=None):
    """Runs the map and writes its report with write(text); the exit status."""
    try:
        mapping = run_map(args, programs, workdir, runner)
    except Stop as stop:
        if args.format == "json":
            write(probemap.dumps(stopped_document(args.checker, stop)))
        elif args.format == "html":
            write_page(args, html.map_page(stopped_document(args.checker, stop), context or {}), "", write)
        raise
    measured = mapping.measured()
    status = map_status(measured)
    notes = map_notes(mapping, status)
    seconds = time.monotonic() - started
    if args.format == "json":
        write(probemap.dumps(document(mapping, status, notes)))
    elif args.format == "svg":
        write(picture.svg(document(mapping, status, notes)))
    elif args.format == "html":
        write_page(args, html.map_page(document(mapping, status, notes), context or {}), text(mapping, seconds), write)
    else:
        write(text(mapping, seconds))
    return status, notes
