"""One command's runs, the faults' or the map's: the clean program under the
checker (several times, to learn what varies), the neutral control and the
clean program once without it, which every verdict is judged against; then
what the command is for (Faults here, the map's points in map_run), run
from one queue with one progress line, one --keep and one set of notes."""

import collections
import os
import re
import shlex
import time

from . import judge, normalise, run_output
from .progress import Progress, keep_run
from .statuses import EXIT_CANNOT_RUN, EXIT_EXPECTED, EXIT_FALSE_POSITIVE, EXIT_NOT_LOOKING, EXIT_OK, Stop
from .runner import Job
from .verdicts import CAUGHT, NOT_RUN, Outcome

CLEAN_RUNS = 3
# The neutral control's runs under the checker (judge.neutral_runs).
NEUTRAL_RUNS = 2
# A reported clean program is quoted in the checker's last words on it, up to this many lines.
QUOTED_LINES = 8


class Program:
    """A build to run and its arguments; `checked`: whether it runs under
    the checker or alone."""

    def __init__(self, name, path, checked, count, args=()):
        self.name = name
        self.path = path
        self.checked = checked
        self.count = count
        self.args = list(args)
        self.runs = []


class Run:
    def __init__(self, program, number, job, report_prefix, paths, path):
        self.program = program
        self.path = path  # the program's link, by which the run names it
        self.number = number
        self.job = job
        self.report_prefix = report_prefix
        self.paths = paths
        self.report = b""
        self.report_status = None  # the --report-with command's
        # Whether every job of the run has ended and been taken in: its
        # report command's too, which starts only when the run itself ends.
        self.taken_in = False
        self._recording = None

    @property
    def over(self):
        """Whether nothing more will come of the run: taken in, or never started."""
        return self.taken_in or self.job.error is not None

    @property
    def label(self):
        return "{}.{}".format(self.program.name, self.number)

    def recording(self):
        if self._recording is None:
            job = self.job
            self._recording = judge.Recording(
                job.status, job.output("out"), job.output("err"), self.report, self.report_status,
                job.error, self.paths)
        return self._recording


def command_for(checker, program, args, report):
    """CHECKER ARGS... with the program (and its own arguments) in place of
    {} (or last) and the report prefix in place of {report}."""
    argv = [checker[0]]
    placed = False
    for arg in checker[1:]:
        arg = arg.replace("{report}", report)
        if arg == "{}":
            argv += [program] + list(args)
            placed = True
            continue
        if "{}" in arg:
            arg = arg.replace("{}", program)
            placed = True
        argv.append(arg)
    if not placed:
        argv += [program] + list(args)
    elif "{}" not in checker[1:] and args:
        argv += list(args)
    return argv


def collect_reports(prefix):
    """Every file whose path starts with the prefix, in name order, each
    ending with a newline: read as one output (run_output.read_files)."""
    directory = os.path.dirname(prefix)
    paths = []
    for root, dirs, files in os.walk(directory):
        dirs.sort()
        paths += [os.path.join(root, name) for name in sorted(files) if os.path.join(root, name).startswith(prefix)]
    return run_output.read_files(paths, newline=True)


def unread_in_directory(run):
    """The files a run left in its working directory that no report reads:
    all but those that begin with its {report} prefix, which the session
    reads (or the report command is given)."""
    found = []
    cwd = run.job.cwd
    for root, dirs, files in os.walk(cwd):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            if not path.startswith(run.report_prefix):
                found.append(os.path.relpath(path, cwd))
    return found


# An expansion in a file name that a checker makes per run (valgrind's %p,
# %q{VAR}): the argument's fixed parts name the files.
NAME_PATTERN = re.compile(r"%q\{[^}]*\}|%.")


def named_by_arguments(args, workdir, since):
    """{argument: [path...]}: the files outside the session's directory that
    an argument (an option's value, an assignment's, or the argument itself)
    names and that were written since `since` (a time.time()): the file
    itself, or those whose names begin with it (a prefix) or fit its
    per-run pattern (/dir/vg.%p). `args`: (argument, the run's directory,
    the program) of each run's arguments; a relative path is the run's."""
    found = {}
    seen = set()
    for arg, cwd, program in args:
        value = arg.split("=", 1)[1] if "=" in arg else arg
        if os.sep not in value or value == program:
            continue
        path = os.path.normpath(os.path.join(cwd, value))
        if path.startswith(workdir + os.sep) or path in seen:
            continue
        seen.add(path)
        directory, name = os.path.split(path)
        if not name:
            continue
        fits = re.compile("".join(".+" if NAME_PATTERN.fullmatch(part) else re.escape(part)
                                  for part in re.split("(" + NAME_PATTERN.pattern + ")", name) if part))
        try:
            entries = sorted(os.listdir(directory))
        except OSError:
            continue
        for entry in entries:
            full = os.path.join(directory, entry)
            try:
                written = os.path.isfile(full) and os.path.getmtime(full) >= since
            except OSError:
                written = False
            if written and fits.match(entry):
                found.setdefault(arg, []).append(full)
    return found


def unread_note(session):
    """A note naming the files the checker's runs wrote that no report read,
    and how to have them read; None where there are none."""
    local = set()
    # Each argument once: every run's are alike but for the program and the
    # run's directory, inside the session's.
    args = collections.OrderedDict()
    for program in session.programs.values():
        if not program.checked:
            continue
        for run in program.runs:
            if run.job.status is None:
                continue
            local.update(unread_in_directory(run))
            for arg in run.job.argv[1:]:
                args.setdefault((arg, run.job.cwd, run.path), None)
    outside = named_by_arguments(args, session.workdir, session.began - 1)
    if not local and not outside:
        return None
    where = []
    if local:
        where.append("{} in the runs' directories".format(", ".join(sorted(local))))
    for arg, paths in outside.items():
        where.append("{} file{} named by its argument {} ({}{})".format(
            len(paths), "" if len(paths) == 1 else "s", arg, ", ".join(paths[:2]), ", ..." if len(paths) > 2 else ""))
    return ("the checker wrote files that heapmark-check did not read: {}. To have its report read, name it with"
            " {{report}} in the checker's arguments (every file whose path begins with it is read), or turn it into"
            " text with --report-with 'COMMAND {{report}}...'").format("; ".join(where))


class Session:
    """The programs of one command and their runs."""

    def __init__(self, args, workdir, program_says):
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
        self.progress = Progress(0)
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


def clean_problem(run, clean_plain):
    """A Stop when a clean run under the checker is not clean."""
    if run.job.error is not None:
        return Stop(EXIT_CANNOT_RUN, "the checker could not run: {}".format(run.job.error))
    plain = clean_plain.recording() if clean_plain and clean_plain.job.status is not None else \
        judge.Recording(0, judge.CLEAN_OUTPUT)
    return recorded_clean_problem(run.recording(), plain, run.job.timeout)


def recorded_clean_problem(recording, plain, timeout=None):
    """clean_problem of a clean run's Recording that started, with the clean
    program's run without the checker: the judge's table tests it too."""
    status = recording.status
    says, said = judge.clean_report(recording, plain)
    quoted = "\n".join("    " + judge.words(raw) for raw in said[-QUOTED_LINES:])
    if status in (126, 127):
        return Stop(EXIT_CANNOT_RUN, "the checker could not run: exit status {} on the clean program".format(
            status), "\n".join(judge.words(raw) for raw in said[-QUOTED_LINES:]))
    if status == 0 and recording.stdout.count(judge.CLEAN_OUTPUT) == 1:
        return None
    # A run that never came to its end says nothing of the clean program: the
    # setup could not run it (a hang, the system's out-of-memory killer, a
    # CI's limit), which is no false positive.
    unfinished = None
    if status == "timeout":
        unfinished = "it did not end within the timeout{}".format(
            " of {:g} s (--timeout)".format(timeout) if timeout else "")
    elif judge.killed_without_a_word(status, said):
        unfinished = "it was killed ({}), and the checker said nothing of it".format(judge.describe(status))
    if unfinished:
        return Stop(EXIT_CANNOT_RUN, "the checker could not run the clean program to its end: " + unfinished,
                    quoted, outcome=Outcome(NOT_RUN, unfinished))
    if status != 0:
        why = judge.describe(status)
    else:
        why = "its standard output does not hold the program's 20 bytes `begin app1begin app2`, once"
    # A signal with no word of the checker's before its account of it is no
    # report: the setup itself ends the program (a debugging allocator that
    # crashes in an optimised build).
    if judge.is_signal(status) and not judge.most_telling(judge.ending_account(said, status)):
        why = "it ends by {} under the checker, and {} without it".format(
            status, "exits {}".format(plain.status) if isinstance(plain.status, int) else "by " + plain.status)
        message = "this setup breaks the clean program: " + why
        return Stop(EXIT_FALSE_POSITIVE, message, quoted, outcome=Outcome(CAUGHT, says or why))
    message = "this setup reports a clean program: a false positive ({})".format(why)
    if says:
        message += "; the checker says: " + says
    return Stop(EXIT_FALSE_POSITIVE, message, quoted, outcome=Outcome(CAUGHT, says or why))


class Results:
    """The verdicts of one command: the clean program's, each fault's, the
    notes to print and the exit status; `baseline`, the clean runs' that
    every verdict was judged against."""

    def __init__(self, control, faults, notes, status, baseline=None):
        self.control = control
        self.faults = faults  # name -> Outcome
        self.notes = notes
        self.status = status
        self.baseline = baseline


def exit_status(faults, expect, control_reported=False, traced=False):
    """The command's exit status from its verdicts: 2 for a reported clean
    program, then 3 where the checker reacted to no fault, then 1 where an
    expected fault was not caught. A checker that `traced` the program's
    other work (judge.Baseline.traced) shows what any change to the program
    does: only a catch tells that it looks at the heap."""
    if control_reported:
        return EXIT_FALSE_POSITIVE
    if faults and not any(outcome.caught if traced else outcome.reacted for outcome in faults.values()):
        return EXIT_NOT_LOOKING
    if any(not faults[name].caught for name in expect):
        return EXIT_EXPECTED
    return EXIT_OK


def neutral_program(programs):
    """The neutral control's runs under the checker, as a session's program."""
    return Program("neutral", programs.neutral or "", True, NEUTRAL_RUNS)


def neutral_recordings(session):
    """The neutral control's recorded runs, none where the session has none."""
    program = session.programs.get("neutral")
    return [run.recording() for run in program.runs] if program else []


class Faults:
    """What a command without --map runs beside the clean programs: each
    fault and its own twin under the checker, then each fault once without
    it, to tell what the C library does about it alone."""

    def __init__(self, fault_ids, builds, twin_ids):
        self.fault_ids = fault_ids
        self.builds = builds
        self.twin_ids = twin_ids

    def start(self, session):
        for name in self.fault_ids:
            session.enqueue(Program(name, self.builds.faults[name], True, session.args.runs))
            if name in self.twin_ids:
                session.enqueue(Program(name + ".twin", self.builds.twins[name], True, session.args.runs))
        for name in self.fault_ids:
            session.enqueue(Program(name + ".plain", self.builds.faults[name], False, 1))

    def ended(self, session, run):
        """Every fault is judged once all runs have ended (results)."""

    def settle(self, session):
        """Nothing waits on runs that could not start."""

    def results(self, session):
        """Results of a session whose runs have all ended."""
        return judge_session(session, self.fault_ids, self.twin_ids)


def judge_session(session, fault_ids, twin_ids):
    """Results of a session whose runs have all ended."""
    programs = session.programs
    args = session.args
    clean_plain = session.clean_plain()
    baseline = session.baseline
    control, printed_nothing = judge.judge_control(baseline, clean_plain)
    faults = collections.OrderedDict()
    for name in fault_ids:
        plain = programs[name + ".plain"].runs[0].recording()
        twin = [run.recording() for run in programs[name + ".twin"].runs] if name in twin_ids else None
        faults[name] = judge.judge_fault([run.recording() for run in programs[name].runs], baseline, plain,
                                         clean_plain, args.timeout, twin)
    notes = session.left_behind_notes()
    killed = [name for name in fault_ids if (faults[name].verdict is NOT_RUN or NOT_RUN in faults[name].counts)
              and any(judge.killed(run.job.status) for run in programs[name].runs)]
    if killed:
        notes.append("killed with no word of the checker's, so not-run and never caught: {} (the system's"
                     " out-of-memory killer, or a limit, ends a run so; no checker reports by it)".format(
                         ", ".join(killed)))
    status = exit_status(faults, args.expect, traced=bool(baseline.traced))
    if status == EXIT_NOT_LOOKING and baseline.traced:
        notes.append("the checker traces the program's every call, not its heap: on the neutral control, which"
                     " does the clean program's heap operations and other work, it says `{}`; it caught no"
                     " fault".format(judge.words(baseline.traced[0])))
    elif status == EXIT_NOT_LOOKING:
        note = "the checker reacted to no fault: is it running?"
        if printed_nothing:
            note += " On the clean program it printed nothing either: its output is that of a run without it."
        preload = [judge.words(raw) for _, _, raw in baseline.lines if "cannot be preloaded" in raw]
        if preload:
            note += " The loader says: " + preload[0]
        notes.append(note)
    unread = unread_note(session)
    if unread:
        notes.append(unread)
    missed = [name for name in args.expect if not faults[name].caught]
    if missed:
        notes.append("expected caught, but: "
                     + "; ".join("{} {}".format(name, faults[name].verdict) for name in missed))
    return Results(control, faults, notes, status, baseline)
