"""The command's exit statuses, and the two ways it stops early."""

EXIT_OK = 0
EXIT_EXPECTED = 1  # an expected fault was not caught
EXIT_FALSE_POSITIVE = 2  # the checker reported the clean program
EXIT_NOT_LOOKING = 3  # the checker reacted to no fault
EXIT_CANNOT_RUN = 4  # the checker, or a build, could not run
EXIT_USAGE = 64


class Usage(Exception):
    """A usage error: exit 64."""


class Stop(Exception):
    """Ends the whole command with a status and a message (no traceback);
    `detail`, printed after it, holds what a tool said; `outcome`, where the
    clean program was reported, what the checker said of it; `session`, the
    runs made before it stopped, for the reports to list."""

    def __init__(self, status, message, detail="", outcome=None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.detail = detail
        self.outcome = outcome
        self.session = None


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
