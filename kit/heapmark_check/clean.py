"""The clean program's runs under the checker judged as they end: a run
that is not clean stops the command (clean_problem), as could not run (4),
a false positive, or a setup that breaks the program (2)."""

from . import judge
from .statuses import EXIT_CANNOT_RUN, EXIT_FALSE_POSITIVE, Stop
from .verdicts import CAUGHT, NOT_RUN, Outcome


# A reported clean program is quoted in the checker's last words on it, up to this many lines.
QUOTED_LINES = 8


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
