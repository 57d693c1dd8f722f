"""A program a command runs (Program), each of its runs (Run), and the
command line a run under the checker is given (command_for)."""

from . import judge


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
