"""One command's runs, the faults' or the map's: the clean program under the
checker (several times, to learn what varies), the neutral control and the
clean program once without it, which every verdict is judged against; then
what the command is for (Faults here, the map's points in map_run), run
from one queue with one progress line, one --keep and one set of notes."""

import collections
import os
import shlex
import time

from . import judge, normalise, run_output
from .checker_files import collect_reports
from .clean import clean_problem
from .kept import keep_run
from .runner import Job
from .runs import Program, Run, command_for

CLEAN_RUNS = 3
# The neutral control's runs under the checker (judge.neutral_runs).
NEUTRAL_RUNS = 2


class Session:
    """The programs of one command and their runs."""

    def __init__(self, args, workdir, program_says, progress):
        self.args = args
        self.program_says = program_says
        self.workdir = workdir
        self.programs = collections.OrderedDict()
        self.runs_dir = os.path.join(workdir, "runs")
        # When the runs began, by the clock that stamps the files they write.
        self.began = time.time()
        os.makedirs(self.runs_dir)
        self.directories = 0
        self.queue = collections.deque()
        # What shows the runs as they end (progress.Progress), given by the
        # command: the session runs programs and prints nothing itself.
        self.progress = progress
        self._baseline = None

    def add(self, program):
        self.programs[program.name] = program
        return program

    def enqueue(self, program, first=False):
        """Adds the program and queues its runs: last, or first (a run that
        others wait on). A run that cannot start is kept as not started."""
        jobs = self.jobs_of(self.add(program))
        self.progress.total += len(jobs)
        if self.args.keep:
            for run in program.runs:
                if run.job.error is not None:
                    keep_run(self.args.keep, run)
        if first:
            self.queue.extendleft(reversed(jobs))
        else:
            self.queue.extend(jobs)
        return program

    def run(self, runner, builds, plan):
        """Runs the clean programs and the plan's (Faults, or the map's
        points) until the queue is empty; a clean run under the checker that
        is not clean stops the command (Stop, its `session` this)."""
        # The clean program's runs go first, so that a setup that cannot run,
        # or reports the clean program, ends the command within seconds. The
        # neutral control beside them: what differs on it moves with the
        # whole program, not with the heap.
        self.enqueue(Program("plain", builds.clean, False, 1))
        self.enqueue(Program("control", builds.clean, True, max(CLEAN_RUNS, self.args.runs)))
        self.enqueue(neutral_program(builds))
        plan.start(self)

        def done(job):
            run = self.ended(job)
            self.progress.tick("{} {}".format(run.program.name,
                                              run.job.status if run.job.error is None else "not started"))
            if self.args.keep:
                keep_run(self.args.keep, run)
            if run.program.name == "control":
                problem = clean_problem(run, self.programs["plain"].runs[0])
                if problem:
                    problem.session = self
                    raise problem
            plan.ended(self, run)

        try:
            while True:
                runner.run(self.queue, done)
                # What waits on runs none of which could start is settled here.
                plan.settle(self)
                if not self.queue:
                    break
        finally:
            self.progress.clear()

    @property
    def baseline(self):
        """What every verdict compares with: the clean runs, through what
        varies between them and the neutral control's; learnt once, when
        they have all ended (None until then)."""
        if self._baseline is None:
            clean = self.programs["control"].runs
            neutral = self.programs["neutral"].runs if "neutral" in self.programs else []
            if not all(run.over for run in clean + neutral):
                return None
            self._baseline = judge.Baseline.of_clean([run.recording() for run in clean], self.program_says,
                                                     neutral_recordings(self))
        return self._baseline

    def clean_plain(self):
        """The clean program's run without the checker, recorded."""
        return self.programs["plain"].runs[0].recording()

    def left_behind_notes(self):
        """A note for each program under the checker whose runs left
        processes behind (the runner killed them)."""
        notes = []
        for name, program in self.programs.items():
            left = 0 if not program.checked else sum(run.job.left_behind for run in program.runs)
            outside = [] if not program.checked else [one for run in program.runs for one in run.job.left_outside]
            if left:
                notes.append("the checker left {} process{} behind on {}: killed{}".format(
                    left, "" if left == 1 else "es", name, "" if not outside else " ({} outside the run's process"
                    " group: {})".format(len(outside), ", ".join(sorted(set(outside))))))
        return notes

    def runs_under_checker(self):
        return sum(len(program.runs) for program in self.programs.values() if program.checked)

    def jobs_of(self, program):
        """The jobs of one program's runs that can start (a run of a build
        that is not there is recorded as not started)."""
        args = self.args
        report_with = shlex.split(args.report_with) if args.report_with else None
        jobs = []
        for number in range(1, program.count + 1):
            label = "{}.{}".format(program.name, number)
            # The working directory is the run's TMPDIR too, and holds its
            # report: a path of one length for every run, since a checker that
            # counts instructions (massif, DHAT) counts those the C library
            # spends reading the environment and the arguments, and a fault's
            # count must differ from its twin's by the fault alone.
            self.directories += 1
            cwd = os.path.join(self.runs_dir, "{:06d}".format(self.directories))
            os.makedirs(cwd)
            report_prefix = os.path.join(cwd, "report")
            # The program too is run by a path of one length, a link to its
            # build: valgrind's core allocates by the length of the program's
            # path, and strace counts the bytes of it, so the builds' own
            # paths (tests/faults/mismatched-delete against tests/faults/clean)
            # would make a fault differ from its twin by its name.
            path = os.path.join(self.workdir, "programs", "{:06d}".format(self.directories),
                                os.path.basename(program.path))
            if program.checked:
                argv = command_for(args.checker, path, program.args, report_prefix)
            else:
                argv = [path] + program.args
            job = Job(label, argv, cwd, os.path.join(self.runs_dir, label), args.timeout)
            # A fault's source is named for it where debugging information names it.
            source = "clean.cpp" if program.name in ("plain", "control") else program.name.split(".")[0] + ".cpp"
            # A probe's argument, which a checker may repeat (valgrind's
            # `Command:` line), is a word too: a probe and the twin it is
            # compared with may be given different ones.
            # The files its output goes to too, which a tracer names with
            # the descriptors it writes to (`strace -y`).
            paths = sorted([(cwd, "RUN"), (job.log, "OUTPUT"), (path, "PROGRAM"),
                            (os.path.dirname(path), "PROGRAM-DIR"),
                            (program.path, "PROGRAM"), (os.path.dirname(program.path), "PROGRAM-DIR"),
                            (self.workdir, "TMP"), (source, "SOURCE.cpp")]
                           + [(normalise.Argument(arg), "ARGUMENT") for arg in program.args],
                           key=lambda pair: -len(pair[0]))
            run = Run(program, number, job, report_prefix, paths, path)
            job.run = run
            program.runs.append(run)
            if not os.path.isfile(program.path):
                job.error = "no build of it at {}".format(program.path)
                continue
            os.makedirs(os.path.dirname(path))
            os.symlink(os.path.abspath(program.path), path)
            if report_with and program.checked:
                job.then = self.report_job(run, report_with)
            jobs.append(job)
        return jobs

    def report_job(self, run, report_with):
        def then(job):
            if job is not run.job:
                return None  # the report command itself has ended
            # mtrace's script, for one, reads the program as well as the trace.
            argv = [arg.replace("{report}", run.report_prefix).replace("{}", run.path) for arg in report_with]
            follow = Job(run.label, argv, run.job.cwd, os.path.join(self.runs_dir, run.label + ".report"),
                         self.args.timeout)
            follow.run = run
            return follow
        return then

    def ended(self, job):
        """Takes in what a job left: its report, or the report command's."""
        run = job.run
        if job is not run.job:
            run.report = run_output.read_files([job.log + ".out", job.log + ".err"])
            run.report_status = job.status
        elif not self.args.report_with:
            run.report = collect_reports(run.report_prefix)
        # The runner hands over a run's last job only: its report command's, where it has one.
        run.taken_in = True
        return run


def neutral_program(programs):
    """The neutral control's runs under the checker, as a session's program."""
    return Program("neutral", programs.neutral or "", True, NEUTRAL_RUNS)


def neutral_recordings(session):
    """The neutral control's recorded runs, none where the session has none."""
    program = session.programs.get("neutral")
    return [run.recording() for run in program.runs] if program else []
