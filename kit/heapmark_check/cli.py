"""Options and main: heapmark-check [OPTIONS] -- CHECKER [ARGS...]."""

import argparse
import os
import shlex
import shutil
import signal
import sys
import tempfile
import time

from . import html, mapping, probemap, report, session as sessions
from .errors import EXIT_CANNOT_RUN, EXIT_OK, EXIT_USAGE, Stop, Usage
from .programs import Layout, build_programs, installed_programs
from .runner import Interrupted, Runner, critical, interrupt


def parse(argv, fault_ids, version):
    if "--" in argv:
        split = argv.index("--")
        options, checker = argv[:split], argv[split + 1:]
    else:
        options, checker = argv, None

    class Parser(argparse.ArgumentParser):
        def error(self, message):
            raise Usage(message)

    parser = Parser(prog="heapmark-check", usage="heapmark-check [OPTIONS] -- CHECKER [ARGS...]",
                    description="Runs CHECKER ARGS... PROGRAM on heapmark's clean program and on each of its"
                    " faults, and says what the checker made of each. `{}` in ARGS marks the program's place (else"
                    " it goes last); `{report}` a path prefix for a report file the checker writes.",
                    epilog="Exit status: 0 all as asked; 1 an expected fault was not caught; 2 the clean program"
                    " was reported (a false positive); 3 the checker did not look; 4 the checker could not run;"
                    " 64 a usage error. See heapmark-check(1).")
    parser.add_argument("--expect", metavar="FAULT,...", help="exit 1 unless each of these faults is caught")
    parser.add_argument("--build", metavar="'COMPILER FLAGS...'",
                        help="compile the clean program and the faults with this compiler and flags")
    parser.add_argument("--runs", metavar="N", type=int, default=1, help="run each fault N times (default 1)")
    parser.add_argument("-j", metavar="N", dest="jobs", type=int, default=len(os.sched_getaffinity(0)) or 1,
                        help="runs at once (default: one per CPU)")
    parser.add_argument("--timeout", metavar="SECONDS", type=float, default=120.0,
                        help="end a run, and everything it started, after this long (default 120)")
    parser.add_argument("--only", metavar="FAULT,...", help="run these faults only")
    parser.add_argument("--map", action="store_true",
                        help="instead of the faults, run the probes: a byte written and read at each place of a grid"
                        " around the block, and a released block read after more and more same-size allocations;"
                        " say where the checker catches and where it is silent")
    parser.add_argument("--points", metavar="'PROBE RANGE,...'", action="append",
                        help="with --map, only these points of the probe (write, read or reuse), as the map prints"
                        " them: 'write end+0..end+15, start-1', 'reuse 0..1000'; may be given again")
    parser.add_argument("--sizes", metavar="SIZE,...", nargs="?", const=probemap.DEFAULT_SIZES_WORD,
                        help="with --map, map blocks of these sizes in bytes instead of the program's 128: the {} bytes"
                        " either side of each and its depth; without a list, or `{}`: {}".format(
                            probemap.SIZE_NEAR, probemap.DEFAULT_SIZES_WORD,
                            ",".join(map(str, probemap.DEFAULT_SIZES))))
    parser.add_argument("--format", choices=tuple(report.FORMATS) + ("svg",), default="text",
                        help="the report's format: {} (default text); with --map {} (svg: a picture)".format(
                            ", ".join("{} ({})".format(name, report.FORMAT_HELP[name]) for name in report.FORMATS),
                            ", ".join(MAP_FORMATS)))
    parser.add_argument("--output", metavar="FILE",
                        help="write the report in the chosen format to FILE, and the text to standard output")
    parser.add_argument("--baseline", metavar="OLD.json",
                        help="with --format html, an earlier --format json report of the same setup (the map's, with"
                        " --map): mark each fault or point whose verdict changed since")
    parser.add_argument("--keep", metavar="DIR", help="keep each run's output in DIR")
    parser.add_argument("--report-with", metavar="'COMMAND...'",
                        help="after each run, run this ({report} and {} replaced); its output is the report")
    parser.add_argument("--programs", metavar="DIR",
                        help="the builds to run: DIR/clean/heapmark and DIR/faults/FAULT/heapmark")
    parser.add_argument("--version", action="version", version="heapmark-check " + version)
    if checker is None and not {"-h", "--help", "--version"} & set(options):
        raise Usage("no `--` before the checker: heapmark-check [OPTIONS] -- CHECKER [ARGS...]")
    args = parser.parse_args(options)
    if not checker:
        raise Usage("no checker after `--`")
    args.checker = checker
    for name in ("runs", "jobs"):
        if getattr(args, name) < 1:
            raise Usage("{} must be at least 1".format("-j" if name == "jobs" else "--" + name))
    if not args.timeout > 0:
        raise Usage("--timeout must be more than 0 seconds")

    def fault_list(option, value):
        if value is None:
            return None
        named = [item for item in value.split(",") if item]
        for item in named:
            if item not in fault_ids:
                raise Usage("{}: no such fault: {} (the faults: {})".format(option, item, ", ".join(fault_ids)))
        return named

    if args.map:
        # A map's page goes to a file as the faults' do; its other formats to standard output alone.
        output = args.output if args.format != "html" else None
        for option, value in (("--expect", args.expect), ("--only", args.only), ("--output", output)):
            if value is not None:
                raise Usage("--map runs the probes, not the faults: {} does not go with it".format(option))
        if args.format not in MAP_FORMATS:
            raise Usage("--map --format {}: the map is {}".format(args.format, ", ".join(MAP_FORMATS)))
    elif args.format == "svg":
        raise Usage("--format svg draws the map: it goes with --map")
    if args.baseline is not None:
        if args.format != "html":
            raise Usage("--baseline marks what changed on the page: it goes with --format html")
        args.baseline = html.read_baseline(args.baseline, args.map)
    if args.points is not None:
        if not args.map:
            raise Usage("--points: only with --map")
        try:
            args.points = probemap.chosen_points(args.points)
        except ValueError as error:
            raise Usage("--points {}".format(error))
    if args.sizes is not None:
        check_sizes(args)
    args.expect = fault_list("--expect", args.expect) or []
    only = fault_list("--only", args.only)
    args.faults = [f for f in fault_ids if only is None or f in only]
    for item in args.expect:
        if item not in args.faults:
            raise Usage("--expect {}: --only leaves it out".format(item))
    if args.report_with is not None and not shlex.split(args.report_with):
        raise Usage("--report-with: no command given")
    return args


MAP_FORMATS = ("text", "json", "svg", "html")


def check_sizes(args):
    """--sizes' list read into args.sizes; a usage error where it is no list of
    sizes, or goes with what a sized map does not measure."""
    if not args.map:
        raise Usage("--sizes: only with --map")
    try:
        args.sizes = probemap.parse_sizes(args.sizes)
    except ValueError as error:
        raise Usage("--sizes {}".format(error))
    chosen = args.points or {}
    if probemap.REUSE in chosen:
        raise Usage("--sizes maps the bytes around each block and its depth: --points reuse does not go with it")
    inside = [point for access in probemap.ACCESSES for point in chosen.get(access, []) if point.side == "inside"]
    if inside:
        raise Usage("--sizes maps the bytes around each block: --points {} is inside it".format(inside[0]))


def find_checker(name):
    if "/" in name:
        if not os.path.exists(name):
            raise Stop(EXIT_CANNOT_RUN, "the checker `{}` was not found".format(name))
        if os.path.isdir(name) or not os.access(name, os.X_OK):
            raise Stop(EXIT_CANNOT_RUN, "the checker `{}` is not executable".format(name))
        return
    if not shutil.which(name):
        raise Stop(EXIT_CANNOT_RUN, "the checker `{}` was not found on PATH".format(name))


def prepare(args, layout, faults, workdir, runner):
    """The builds this command runs: --build's, or this copy's own; with
    --map the clean program and the probes only."""
    find_checker(args.checker[0])
    if args.keep:
        try:
            os.makedirs(args.keep, exist_ok=True)
        except OSError as error:
            raise Usage("--keep {}: {}".format(args.keep, error.strerror))
    fault_ids = [] if args.map else args.faults
    twin_ids = [name for name in fault_ids if name in faults.TWIN_IDS]
    probes = list(probemap.PROBES) if args.map else []
    if args.build:
        builddir = os.path.join(workdir, "build")
        os.makedirs(builddir)
        programs = build_programs(args.build, layout, faults, fault_ids, twin_ids, probes, builddir, runner)
    else:
        programs = installed_programs(layout, fault_ids, twin_ids, probes, args.programs)
    programs.says = faults.PROGRAM_SAYS
    return programs, twin_ids


def run_all(args, session, runner, on_control=None):
    """Runs every job of the session; on_control(run) sees each clean run
    under the checker as it ends, and may stop the command."""
    queue = session.jobs()
    progress = report.Progress(len(queue))
    if args.keep:
        # A run with no build to start never reaches the queue: kept as not started.
        for program in session.programs.values():
            for run in program.runs:
                if run.job.error is not None and run.job not in queue:
                    report.keep_run(args.keep, run)

    def done(job):
        run = session.ended(job)
        progress.tick("{} {}".format(run.program.name, run.job.status if run.job.error is None else "not started"))
        if args.keep:
            report.keep_run(args.keep, run)
        if on_control and run.program.name == "control":
            on_control(run)

    try:
        runner.run(queue, done)
    finally:
        progress.clear()


def check(args, layout, faults, workdir, runner):
    """Builds or finds the programs and runs them all: the session."""
    programs, twin_ids = prepare(args, layout, faults, workdir, runner)
    session = sessions.Session(args, workdir, programs.says)
    # Each program runs once without the checker too: the clean program, to
    # tell a checker that printed nothing; each fault, to tell what the C
    # library does about it alone. The clean program's runs go first, so
    # that a setup that cannot run, or reports the clean program, ends the
    # command within seconds.
    session.add(sessions.Program("plain", programs.clean, False, 1))
    session.add(sessions.Program("control", programs.clean, True, max(sessions.CLEAN_RUNS, args.runs)))
    # The neutral control, beside them: what differs on it moves with the
    # whole program, not with the heap.
    session.add(sessions.neutral_program(programs))
    for name in args.faults:
        session.add(sessions.Program(name, programs.faults[name], True, args.runs))
        if name in twin_ids:
            session.add(sessions.Program(name + ".twin", programs.twins[name], True, args.runs))
    for name in args.faults:
        session.add(sessions.Program(name + ".plain", programs.faults[name], False, 1))

    def on_control(run):
        problem = sessions.clean_problem(run, session.programs["plain"].runs[0])
        if problem:
            problem.session = session
            raise problem

    run_all(args, session, runner, on_control)
    return session, twin_ids


def write_reports(args, result):
    """The report in the chosen format on standard output, or in --output's
    file with the text on standard output."""
    chosen = report.FORMATS[args.format]().render(result)
    if args.output:
        try:
            with open(args.output, "w") as file:
                file.write(chosen)
        except OSError as error:
            raise Stop(EXIT_CANNOT_RUN, "--output {}: {}".format(args.output, error.strerror))
        sys.stdout.write(report.TextReport().render(result))
    else:
        sys.stdout.write(chosen)
    sys.stdout.flush()


def checker_of(argv):
    return argv[argv.index("--") + 1:] if "--" in argv else []


def json_asked(argv):
    """Whether the options before `--` ask for JSON, read without the parser
    (which a usage error stopped)."""
    options = argv[:argv.index("--")] if "--" in argv else argv
    return "--format=json" in options or any(
        a == "--format" and b == "json" for a, b in zip(options, options[1:]))


def main(argv, layout_file=None):
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupt)
    workdir = None
    args = None
    try:
        layout = Layout.load(layout_file)
        faults = layout.faults_module()
        args = parse(argv, faults.IDS, layout.version)
        context = dict(html.about(argv, layout.version, args.baseline), faults_module=faults)
        started = time.monotonic()
        workdir = os.path.realpath(tempfile.mkdtemp(prefix="heapmark-check."))
        runner = Runner(args.jobs, args.keep)
        if args.map:
            try:
                programs, _ = prepare(args, layout, faults, workdir, runner)
                status, notes = mapping.main(args, programs, workdir, runner, started, sys.stdout.write, context)
                notes += runner.private_tmp.notes()
            finally:
                with critical():
                    runner.stop()
            sys.stdout.flush()
            for note in notes:
                sys.stderr.write("heapmark-check: " + note + "\n")
            return status
        session = None
        try:
            session, twin_ids = check(args, layout, faults, workdir, runner)
        except Stop as stop:
            if args.format != "text" or args.output:
                write_reports(args, report.Report(args.checker, stop.status, session=stop.session, stop=stop,
                                                  seconds=time.monotonic() - started, context=context))
            raise
        finally:
            with critical():
                runner.stop()
        results = sessions.judge_session(session, args.faults, twin_ids)
        results.notes += runner.private_tmp.notes()
        write_reports(args, report.Report(args.checker, results.status, results, session,
                                          seconds=time.monotonic() - started, context=context))
        for note in results.notes:
            sys.stderr.write("heapmark-check: " + note + "\n")
        return results.status
    except Usage as usage:
        if args is not None and args.format == "json" or args is None and json_asked(argv):
            sys.stdout.write(report.JsonReport().render(report.Report(
                args.checker if args else checker_of(argv), EXIT_USAGE, notes=[str(usage)])))
        sys.stderr.write("heapmark-check: {} (heapmark-check --help tells more)\n".format(usage))
        return EXIT_USAGE
    except Stop as stop:
        sys.stderr.write("heapmark-check: " + stop.message + "\n")
        if stop.detail:
            sys.stderr.write(stop.detail.rstrip("\n") + "\n")
        return stop.status
    except BrokenPipeError:
        # The reader went away (`| head`): nothing more to say, and nowhere to say it.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_OK
    except Interrupted as interrupted:
        sys.stderr.write("heapmark-check: interrupted; every run it started is ended\n")
        return 128 + interrupted.signum
    finally:
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        if workdir:
            shutil.rmtree(workdir, ignore_errors=True)
