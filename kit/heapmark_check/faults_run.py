"""A command without --map: each fault, its twin and its run without the
checker queued beside the clean programs (Faults), and their verdicts, notes
and exit status once every run has ended (Results)."""

import collections

from . import judge
from .checker_files import unread_note
from .runs import Program
from .statuses import EXIT_NOT_LOOKING, exit_status
from .verdicts import NOT_RUN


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
