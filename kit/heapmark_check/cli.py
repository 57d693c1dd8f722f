"""Options and main: heapmark-check [OPTIONS] -- CHECKER [ARGS...]."""

import argparse
import os
import shlex
import shutil
import signal
import sys
import tempfile
import time

from . import document as documents, faults_run, html, map_points, map_run, output, report, session as sessions
from .statuses import EXIT_CANNOT_RUN, EXIT_OK, EXIT_USAGE, Stop, Usage
from .programs import Layout, build_programs, installed_programs
from .progress import Progress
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

    parser = Parser(prog="heapmark-check", usage="heapmark-check [OPTIONS] -- CHECKER [ARGS...]\n"
                    "       heapmark-check --from REPORT.json [--format FORMAT] [--output FILE] [--baseline OLD.json]",
                    description="Runs CHECKER ARGS... PROGRAM on heapmark's clean program and on each of its"
                    " faults, and says what the checker made of each. `{}` in ARGS marks the program's place (else"
                    " it goes last); `{report}` a path prefix for a report file the checker writes.",
                    epilog="Exit status: 0 all as asked; 1 an expected fault was not caught; 2 the clean program"
                    " was reported (a false positive); 3 the checker did not look; 4 the checker could not run;"
                    " 64 a usage error. See heapmark-check(1).")
    parser.add_argument("--expect", metavar="FAULT,...", type=fault_list("--expect", fault_ids),
                        help="exit 1 unless each of these faults is caught")
    parser.add_argument("--build", metavar="'COMPILER FLAGS...'",
                        help="compile the clean program and the faults with this compiler and flags")
    parser.add_argument("--runs", metavar="N", type=at_least_one("--runs"), default=1,
                        help="run each fault N times (default 1)")
    parser.add_argument("-j", metavar="N", dest="jobs", type=at_least_one("-j"),
                        default=len(os.sched_getaffinity(0)) or 1,
                        help="runs at once (default: one per CPU)")
    parser.add_argument("--timeout", metavar="SECONDS", type=seconds("--timeout"), default=120.0,
                        help="end a run, and everything it started, after this long (default 120)")
    parser.add_argument("--only", metavar="FAULT,...", type=fault_list("--only", fault_ids),
                        help="run these faults only")
    parser.add_argument("--map", action="store_true",
                        help="instead of the faults, run the probes: a byte written and read at each place of a grid"
                        " around the block, and a released block read after more and more same-size allocations;"
                        " say where the checker catches and where it is silent")
    parser.add_argument("--points", metavar="'PROBE RANGE,...'", action="append", type=probe_points,
                        help="with --map, only these points of the probe (write, read or reuse), as the map prints"
                        " them: 'write end+0..end+15, start-1', 'reuse 0..1000'; may be given again")
    parser.add_argument("--sizes", metavar="SIZE,...", nargs="?", type=block_sizes,
                        const=list(map_points.DEFAULT_SIZES),
                        help="with --map, map blocks of these sizes in bytes instead of the program's 128: the {} bytes"
                        " either side of each and its depth; without a list, or `{}`: {}".format(
                            map_points.SIZE_NEAR, map_points.DEFAULT_SIZES_WORD,
                            ",".join(map(str, map_points.DEFAULT_SIZES))))
    parser.add_argument("--format", choices=tuple(report.FORMATS), default="text",
                        help="the report's format: {} (default text); with --map {}".format(
                            ", ".join("{} ({})".format(name, report.FORMATS[name].help)
                                      for name in report.FAULT_FORMATS),
                            ", ".join(name if report.FORMATS[name].faults else "{} ({})".format(
                                name, report.FORMATS[name].help) for name in report.MAP_FORMATS)))
    parser.add_argument("--output", metavar="FILE",
                        help="write the report in the chosen format to FILE, and the text to standard output")
    parser.add_argument("--baseline", metavar="OLD.json",
                        help="with --format html, an earlier --format json report of the same setup (the map's, with"
                        " --map): mark each fault or point whose verdict changed since")
    parser.add_argument("--baseline-other-setup", action="store_true",
                        help="compare with a --baseline of another checker command, build or set of faults, under a"
                        " warning that leads the page (without it, such a baseline is a usage error)")
    parser.add_argument("--from", dest="saved", metavar="REPORT.json",
                        help="run nothing: draw the report again, in --format's format, from an earlier --format json"
                        " report (the faults' or the map's); the exit status is that report's")
    parser.add_argument("--keep", metavar="DIR", help="keep each run's output in DIR")
    parser.add_argument("--report-with", metavar="'COMMAND...'", type=command_line("--report-with"),
                        help="after each run, run this ({report} and {} replaced); its output is the report")
    parser.add_argument("--programs", metavar="DIR",
                        help="the builds to run: DIR/clean/heapmark and DIR/faults/FAULT/heapmark")
    parser.add_argument("--version", action="version", version="heapmark-check " + version)
    saved = any(option == "--from" or option.startswith("--from=") for option in options)
    if checker is None and not saved and not {"-h", "--help", "--version"} & set(options):
        raise Usage("no `--` before the checker: heapmark-check [OPTIONS] -- CHECKER [ARGS...]")
    args = parser.parse_args(options)
    args.document = None
    if args.saved is not None:
        from_saved(parser, args, checker)
    elif not checker:
        raise Usage("no checker after `--`")
    else:
        args.checker = checker
    # Each value was checked as it was read (type=); what is left is how
    # the options go together. --baseline is read here, as what it must
    # hold depends on --map.
    if args.map:
        for option, value in (("--expect", args.expect), ("--only", args.only)):
            if value is not None:
                raise Usage("--map runs the probes, not the faults: {} does not go with it".format(option))
        if args.format not in report.MAP_FORMATS:
            raise Usage("--map --format {}: the map is {}".format(args.format, ", ".join(report.MAP_FORMATS)))
    elif args.format not in report.FAULT_FORMATS:
        raise Usage("--format {} draws the map: it goes with --map".format(args.format))
    args.faults = [f for f in fault_ids if args.only is None or f in args.only]
    if args.document is not None:
        # The saved report's setup is what a baseline is compared with.
        args.faults = list(args.document.get("faults") or {})
        args.build = html.build_of(args.document) or None
    if args.baseline is not None:
        if args.format != "html":
            raise Usage("--baseline marks what changed on the page: it goes with --format html")
        path = args.baseline
        args.baseline = html.read_baseline(path, args.map)
        # Verdicts of another checker, build or set of faults are no
        # before and after of this one: compared only when asked for.
        args.baseline["other_setup"] = html.other_setup(args.baseline, args.checker, args.build,
                                                        None if args.map else args.faults)
        if args.baseline["other_setup"] and not args.baseline_other_setup:
            raise Usage("--baseline {}: not this setup: {}; --baseline-other-setup compares them anyway, under a"
                        " warning".format(path, "; ".join(args.baseline["other_setup"])))
    elif args.baseline_other_setup:
        raise Usage("--baseline-other-setup: only with --baseline")
    if args.points is not None:
        if not args.map:
            raise Usage("--points: only with --map")
        args.points = chosen_points(args.points)
    args.expect = args.expect or []
    if args.sizes is not None:
        check_sizes(args)
    for item in args.expect:
        if item not in args.faults:
            raise Usage("--expect {}: --only leaves it out".format(item))
    return args


# What --from goes with: the rest run something.
FROM_OPTIONS = ("saved", "format", "output", "baseline", "baseline_other_setup", "help", "version")


def from_saved(parser, args, checker):
    """--from: the saved document read, and what it is drawn as checked as a
    run's would be; an option that runs something is a usage error."""
    if checker is not None:
        raise Usage("--from draws a saved report and runs nothing: no `--` and no checker with it")
    for action in parser._actions:
        if action.dest not in FROM_OPTIONS and getattr(args, action.dest) != action.default:
            raise Usage("--from draws a saved report and runs nothing: {} does not go with it".format(
                action.option_strings[0]))
    document = documents.load(args.saved)
    kind = document.get("kind")
    if kind not in (documents.FAULTS, documents.MAP):
        raise Usage("--from {}: a report of an earlier heapmark-check, without what its formats are drawn from;"
                    " run it again".format(args.saved))
    args.document = document
    args.checker = document["checker"]
    args.map = kind == documents.MAP


# The options' types: each reads one value as argparse meets it, and a value
# it cannot take is a usage error that names the option.

def block_sizes(text):
    try:
        return map_points.parse_sizes(text)
    except ValueError as error:
        raise Usage("--sizes {}".format(error)) from None


def check_sizes(args):
    """A usage error where --sizes goes with what a sized map does not
    measure."""
    if not args.map:
        raise Usage("--sizes: only with --map")
    chosen = args.points or {}
    if map_points.REUSE in chosen:
        raise Usage("--sizes maps the bytes around each block and its depth: --points reuse does not go with it")
    inside = [point for access in map_points.ACCESSES for point in chosen.get(access, []) if point.side == "inside"]
    if inside:
        raise Usage("--sizes maps the bytes around each block: --points {} is inside it".format(inside[0]))


def at_least_one(option):
    def number(text):
        try:
            value = int(text)
        except ValueError:
            raise Usage("{}: not a whole number: {}".format(option, text)) from None
        if value < 1:
            raise Usage("{} must be at least 1".format(option))
        return value
    return number


def seconds(option):
    def number(text):
        try:
            value = float(text)
        except ValueError:
            raise Usage("{}: not a number of seconds: {}".format(option, text)) from None
        if not 0 < value < float("inf"):
            raise Usage("{} must be more than 0 seconds".format(option))
        return value
    return number


def fault_list(option, fault_ids):
    def faults(text):
        named = [item for item in text.split(",") if item]
        for item in named:
            if item not in fault_ids:
                raise Usage("{}: no such fault: {} (the faults: {})".format(option, item, ", ".join(fault_ids)))
        return named
    return faults


def command_line(option):
    def command(text):
        try:
            words = shlex.split(text)
        except ValueError as error:
            raise Usage("{}: {}".format(option, error)) from None
        if not words:
            raise Usage("{}: no command given".format(option))
        return text
    return command


def probe_points(text):
    """One --points value, kept as given once it reads."""
    chosen_points([text])
    return text


def chosen_points(texts):
    """{probe: [point, ...]} of every --points value, where two may disagree."""
    try:
        return map_points.chosen_points(texts)
    except ValueError as error:
        raise Usage("--points {}".format(error)) from None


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
    probes = list(map_points.PROBES) if args.map else []
    if args.build:
        builddir = os.path.join(workdir, "build")
        os.makedirs(builddir)
        programs = build_programs(args.build, layout, faults, fault_ids, twin_ids, probes, builddir, runner)
    else:
        programs = installed_programs(layout, fault_ids, twin_ids, probes, args.programs)
    programs.says = faults.PROGRAM_SAYS
    return programs, twin_ids


def write_reports(args, document, options):
    """The document in the chosen format on standard output, or in --output's
    file with the text on standard output; the text is printed even where
    the file could not be written. Returns why it could not, or None."""
    if args.keep and args.document is None and os.path.isdir(args.keep):
        # The document beside the runs, from which --from draws any format again.
        try:
            with open(os.path.join(args.keep, documents.KEPT), "w") as file:
                file.write(documents.dumps(document))
        except OSError as error:
            raise Stop(EXIT_CANNOT_RUN, "--keep {}: {}".format(args.keep, error.strerror))
    chosen = report.renderer(args.format, args.map)().render(document, options)
    failed = None
    if args.output:
        try:
            args.output_target.write(chosen)
        except OSError as error:
            failed = "--output {}: the report could not be written ({}); the table on standard output is" \
                " the result".format(args.output, error.strerror)
        sys.stdout.write(report.renderer("text", args.map)().render(document, options))
    else:
        sys.stdout.write(chosen)
    sys.stdout.flush()
    return failed


def say(text):
    """A line on standard error, the checker's words in it escaped."""
    sys.stderr.write("heapmark-check: " + report.printable(text) + "\n")


def draw_saved(args, options):
    """--from: the saved document in the chosen format, its notes on standard
    error as its run gave them, and its run's exit status."""
    document = args.document
    try:
        failed = write_reports(args, document, options)
    except (KeyError, TypeError, ValueError, AttributeError) as error:
        raise Usage("--from {}: not a report heapmark-check can draw: {} {!r}".format(
            args.saved, type(error).__name__, error.args[0] if error.args else "")) from None
    for note in document.get("notes", []):
        say(note)
    if failed:
        say(failed)
        return EXIT_CANNOT_RUN
    return document["exit"]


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
        # Before any run: a report that cannot be written is told now, not
        # after every fault has run.
        args.output_target = output.target(args.output) if args.output is not None else None
        options = {"baseline": args.baseline, "faults": faults}
        if args.document is not None:
            return draw_saved(args, options)
        made = documents.made(argv, layout.version)
        started = time.monotonic()
        workdir = os.path.realpath(tempfile.mkdtemp(prefix="heapmark-check."))
        runner = Runner(args.jobs, args.keep, layout.path("private_tmp"))
        if args.map:
            def document(*given, **named):
                return documents.map_document(args.checker, *given, made=made, seconds=time.monotonic() - started,
                                              **named)
        else:
            def document(*given, **named):
                return documents.faults_document(args.checker, *given, made=made, expect=args.expect,
                                                 seconds=time.monotonic() - started,
                                                 weaknesses={fault.id: fault.cwe for fault in faults.FAULTS},
                                                 **named)
        try:
            try:
                programs, twin_ids = prepare(args, layout, faults, workdir, runner)
                plan = map_run.Map(args, programs) if args.map else faults_run.Faults(args.faults, programs, twin_ids)
                session = sessions.Session(args, workdir, programs.says, Progress(0))
                session.run(runner, programs, plan)
            finally:
                with critical():
                    runner.stop()
        except Stop as stop:
            if args.format != "text" or args.output:
                failed = write_reports(args, document(stop.status, session=stop.session, stop=stop), options)
                if failed:
                    say(failed)
            raise
        results = plan.results(session)
        results.notes += runner.private_tmp.notes() + runner.notes()
        failed = write_reports(args, document(results.status, results, session), options)
        for note in results.notes:
            say(note)
        if failed:
            say(failed)
            return EXIT_CANNOT_RUN
        return results.status
    except Usage as usage:
        if args is not None and args.format == "json" or args is None and json_asked(argv):
            sys.stdout.write(report.JsonReport().render(documents.faults_document(
                args.checker if args else checker_of(argv), EXIT_USAGE, notes=[str(usage)])))
        sys.stderr.write("heapmark-check: {} (heapmark-check --help tells more)\n".format(usage))
        return EXIT_USAGE
    except Stop as stop:
        say(stop.message)
        if stop.detail:
            sys.stderr.write("\n".join(report.printable(line) for line in stop.detail.rstrip("\n").split("\n")) + "\n")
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
