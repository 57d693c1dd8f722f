"""The judge: what a checker made of a program, from its runs.

Every fault is judged against its clean twin's runs under the checker (the
clean program's, where the fault's change is the allocation itself or a
bad release added to the clean sequence), with what varies learnt from the
clean program's runs, and against its own run without the checker, which
tells what the C library or the system does about the fault alone. What the
program printed, what the C library said and what the set-up made differ is
never taken for the checker's words.

The rules, in order, for one run of a fault under the checker:
  could not start, or exit 126/127     not-run
  no end within the timeout            timeout
  the program's own words on stderr    not-run (it could not do its fault):
  (a line of faults.PROGRAM_SAYS)      not a C library assertion's, that
                                       begins with the program's name too
  the C library's message of the       plain, whatever the checker added and
  run without the checker appears      whatever status it made of the end;
  (or what its allocator found there,  shown where the checker printed, before
  from another of its functions),      it, new lines of its own (a tracer's
  whole, glued to a line of the        second release); the call the message
  checker's or quoted in a string      cut short is the clean run's own
  it prints
  ended otherwise than the clean runs:
    with the checker's words           caught
    as the run without it did, with    plain
    no words but its account of the
    ending (exit 128 + N, a shell's
    report of the signal N that ended
    the run without it, counts as it)
    with no words                      caught (a crash only under the checker)
  the report command's status differs  caught
  the checker's new line calls it a    caught (not where it says so of the
  fault (a leak, not freed, overrun)   clean program as often)
  the checker's lines new or gone      shown
  against the twin
  the program's output alone differs   silent (the program's doing: its
                                       write landed in its own output)
  otherwise                            silent
A fault whose own twin does not end as a clean run does under the checker is
not-run: the checker reacted to the set-up, not to the fault. A checker whose
output on the neutral control has kinds of lines the clean runs lack traces
the program's every call (Baseline.traced): only a catch counts as its
looking.
"""

import collections
import re
import signal

from . import normalise, run_output
from .verdicts import CAUGHT, PLAIN, NOT_RUN, SHOWN, SILENT, TIMEOUT, VARIES, Outcome

CLEAN_OUTPUT = b"begin app1begin app2"
MARKERS = (b"begin app1", b"begin app2")
# The shortest piece of a marker, cut short by the end of a run, that is
# taken for the program's rather than the checker's.
CUT_MARKER = 3
# A line that is markup alone, or markup around a value with no words
# (valgrind's XML: `<error>`, `<tid>1</tid>`).
MARKUP = re.compile(r"</?[A-Za-z][\w.:-]*(\s[^<>]*)?/?>|<\?[^<>]*\?>|<![^<>]*>")
# A frame of a stack trace, which says where, not what.
FRAME = re.compile(r"^\s*(at|by)\s+0x|^\s*#\d+\s+(0x|in\b)|^\s*<(frame|ip|obj|fn|dir|file|line)>", re.I)
# A line that sums up or points elsewhere, or says what is left out (memcheck's
# `Reachable blocks (those to which a pointer was found) are not shown.`): it
# reports nothing by itself.
SUMMING_UP = re.compile(r"\bsummary\b|\brerun with\b|\bfor (lists|counts) of\b|\buse --\S+ to\b"
                        r"|\b(is|are) not shown\b", re.I)
DIGITS = re.compile(r"\d+")
# The C library's allocator says which of its functions found the fault, then
# what it found: `free(): invalid pointer`, `munmap_chunk(): invalid pointer`.
ALLOCATOR_FINDING = re.compile(r"[A-Za-z_]\w*\(\): (\S.*)")
# A checker's words that call what it found a fault of the heap, whatever
# its exit status: a leak, memory not freed, an overrun, a corrupted or
# invalid block, a double free (dmalloc's `not freed: ...`, heaptrack's
# `leaked allocations`, jemalloc's `Leak approximation summary`).
CALLS_IT_A_FAULT = re.compile(r"\b(leak(s|ed)?|not freed|never freed|over(run|flow)|under(run|flow)|corrupt(ed|ion)?"
                              r"|invalid (free|read|write|pointer|address)|double free|use.after.free"
                              r"|out of bounds)\b", re.I)
# The same words denied (`No leaks found`, `no leaks are possible`).
DENIED = re.compile(r"\b(no|zero|0)\s+(\S+\s+){0,2}$", re.I)
# A count that is nothing (`definitely lost: 0 bytes in 0 blocks`).
NOTHING_COUNTED = re.compile(r"(^|[^\d,.])0 (bytes?|blocks?|errors?|allocs?|contexts?)\b")


class Recording:
    """What one run left: its status (an int, "signal NAME", "timeout"), its
    output, a report file's text and the report command's status, and why
    it could not start, if it could not. `paths`: (path, word) pairs that
    the normaliser puts words in place of. `lines`: its output as the judge
    reads it (lines_of)."""

    __slots__ = ("status", "stdout", "stderr", "report", "report_status", "error", "paths", "lines")

    def __init__(self, status, stdout=b"", stderr=b"", report=b"", report_status=None, error=None, paths=()):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.report = report
        self.report_status = report_status
        self.error = error
        self.paths = tuple(paths)
        self.lines = lines_of(self)


def one_edit(piece, text):
    """Whether `piece` is `text` with at most one byte changed, left out or
    put in."""
    if piece == text:
        return True
    if len(piece) == len(text):
        return sum(a != b for a, b in zip(piece, text)) == 1
    short, long = sorted((piece, text), key=len)
    if len(long) - len(short) != 1:
        return False
    at = next((i for i, (a, b) in enumerate(zip(short, long)) if a != b), len(short))
    return short[at:] == long[at + 1:]


def near(data, text):
    """(start, end) of the first piece of `data` one edit from `text`, or
    None. One edit leaves one half of `text` whole, so only the places of
    its halves are tried."""
    half = len(text) // 2
    for piece, offset in ((text[:half], 0), (text[half:], half)):
        at = data.find(piece)
        while at != -1:
            for start in (at - offset, at - offset - 1, at - offset + 1):
                for length in (len(text), len(text) - 1, len(text) + 1):
                    if 0 <= start and start + length <= len(data) and one_edit(data[start:start + length], text):
                        return start, start + length
            at = data.find(piece, at + 1)
    return None


def take_near(data, text):
    """`data` with its first piece one edit from `text` taken out."""
    span = near(data, text)
    return data if span is None else data[:span[0]] + data[span[1]:]


def program_output(data):
    """(the program's markers taken out of standard output, whether its 20
    bytes were there whole). Some checkers write to standard output too; a
    checker that ends the run early, or buffers differently, may leave a
    marker alone or cut short. A fault's write may land in the program's own
    output buffer (where the setup's allocator put it near the block) and
    change a byte of it: what is one edit from a marker is the program's,
    not whole."""
    if CLEAN_OUTPUT in data:
        return data.replace(CLEAN_OUTPUT, b"", 1), True
    for marker in MARKERS:
        data = data.replace(marker, b"")
    for marker in MARKERS:
        data = take_near(data, marker)
    # A marker cut short where the output, or a line of it, ends.
    pieces = []
    for line in data.split(b"\n"):
        for marker in MARKERS:
            for length in range(len(marker) - 1, CUT_MARKER - 1, -1):
                if line.endswith(marker[:length]):
                    line = line[:-length]
                    break
        pieces.append(line)
    return b"\n".join(pieces), False


def lines_of(recording):
    """The run's output as (stream, normalised line, raw line), the program's
    output left out of standard output and noted as a line of its own."""
    out, intact = program_output(run_output.judged(recording.stdout))
    lines = [("program", "output intact" if intact else "output not intact", "")]
    for stream, data in (("stdout", out), ("stderr", run_output.judged(recording.stderr)),
                         ("report", run_output.judged(recording.report))):
        for raw in data.decode("utf-8", "backslashreplace").splitlines():
            line = normalise.normalise(raw, recording.paths)
            # A line with no words (valgrind's empty `==PID==` lines) tells nothing.
            if line and words(raw):
                lines.append((stream, line, raw))
    return lines


def words(raw):
    """A raw line as words to quote: trimmed, without valgrind's prefix, and
    markup taken off."""
    text = raw.strip()
    if normalise.RUN_PREFIX.match(text):
        text = normalise.RUN_PREFIX.sub("", text, count=1).strip()
    if "<" in text:
        text = " ".join(MARKUP.sub(" ", text).split())
    return text


def telling(raw):
    """How much a line tells a reader, highest first: words that report
    something; then a summing-up or a count of nothing; then a frame; then a
    line with no words."""
    text = words(raw)
    if len(normalise.WORD.findall(text)) < 1:
        return 0
    if FRAME.search(raw if "<" in raw else text):
        return 1
    # A value in markup, one word alone (valgrind's `<kind>InvalidFree</kind>`),
    # is a code for the reader's program; the words come in another element.
    if MARKUP.search(raw) and len(text.split()) < 2:
        return 1
    if SUMMING_UP.search(text) or NOTHING_COUNTED.search(text):
        return 2
    return 3


def calls_it_a_fault(raw):
    """Whether a line of the checker's calls what it found a fault of the
    heap, in so many words, and does not deny it or count nothing."""
    text = words(raw)
    if telling(raw) < 3:
        return False
    for match in CALLS_IT_A_FAULT.finditer(text):
        if not DENIED.search(text[:match.start()]):
            return True
    return False


def fault_words(new, baseline, run, chatter):
    """The raw lines of `new` that call it a fault (calls_it_a_fault), of a
    shape the run has more of than the baseline: what the checker says of
    the clean program too, as often, but for its numbers (dmalloc's `not
    freed` of the C++ runtime's own pool, numbered by the calls before it),
    is not its finding on the fault. Of the lines of one shape, those least
    like the baseline's are the new ones."""
    def shape(stream, line):
        return stream, normalise.shape(line)

    before = collections.defaultdict(list)
    for stream, line, _ in baseline.lines:
        before[shape(stream, line)].append(normalise.values(line)[1])
    after = collections.Counter(shape(stream, line) for stream, line, _ in baseline.noise.apply(run.lines))
    candidates = collections.defaultdict(list)
    for stream, line, raw in new:
        if stream != "program" and raw not in chatter and calls_it_a_fault(raw):
            candidates[shape(stream, line)].append((line, raw))
    found = set()
    for key, lines in candidates.items():
        extra = after[key] - len(before[key])
        if extra <= 0:
            continue

        def unlike(line):
            tokens = normalise.values(line)[1]
            return min((sum(a != b for a, b in zip(tokens, other)) for other in before[key]), default=len(tokens))

        found |= {raw for _, raw in sorted(lines, key=lambda pair: -unlike(pair[0]))[:extra]}
    return [raw for _, _, raw in new if raw in found]


def most_telling(raws, last=False, chatter=frozenset()):
    """The first (or last) of the lines that tell most, as words; "" for none.
    A line of `chatter` tells no more than a summing-up."""
    if not raws:
        return ""

    def level(raw):
        return min(telling(raw), 2) if raw in chatter else telling(raw)

    best = max(level(raw) for raw in raws)
    if best == 0:
        return ""
    chosen = [raw for raw in raws if level(raw) == best]
    return words(chosen[-1] if last else chosen[0])


def shape(line):
    """A line with its numbers as N: what a report prints whatever it counts."""
    return DIGITS.sub("N", line)


def is_signal(status):
    return isinstance(status, str) and status.startswith("signal ")


def describe(status):
    return "exit status {}".format(status) if isinstance(status, int) else str(status)


class Baseline:
    """What a run under the checker is compared with: the noise of the clean
    program's runs, and the lines of the clean runs or of a fault's twin,
    through that noise."""

    def __init__(self, noise, lines, statuses, report_statuses, program_says, traced=()):
        self.noise = noise
        # What the checker printed of the neutral control's other work (its
        # pause, its system calls), in lines of kinds it never printed for
        # the clean program: it follows the program's every call, and shows
        # what a fault does differently without looking at the heap.
        self.traced = list(traced)
        self.lines = lines
        self.statuses = statuses
        self.report_statuses = report_statuses
        self.program_says = frozenset(program_says)

    @classmethod
    def of_clean(cls, clean, program_says, neutral=()):
        """The baseline of the clean runs. `program_says`: the lines the
        programs print of their own when they cannot do their fault
        (faults.PROGRAM_SAYS), known whole: a C library assertion begins with
        the program's name too. `neutral`: the neutral control's runs, whose
        differences from the clean runs are noise too."""
        whole = neutral_runs(clean, neutral)
        noise = normalise.learn([run.lines for run in clean], whole)
        shapes = {(stream, normalise.shape(line)) for run in clean for stream, line, _ in run.lines}
        traced = collections.OrderedDict()
        for lines in whole:
            for stream, line, raw in lines:
                if stream != "program" and (stream, normalise.shape(line)) not in shapes and telling(raw) > 1:
                    traced.setdefault((stream, normalise.shape(line)), raw)
        return cls(noise, noise.apply(clean[0].lines), {run.status for run in clean},
                   {run.report_status for run in clean}, program_says, traced.values())

    def of_twin(self, twin):
        return Baseline(self.noise, self.noise.apply(twin[0].lines), {run.status for run in twin},
                        {run.report_status for run in twin}, self.program_says, self.traced)

    def said_by_program(self, raw):
        return words(raw) in self.program_says

    def chatter(self, new, run):
        """The raw lines of `new` that a report command prints for the clean
        program (or the twin) too, but for its numbers (gdb's `Gathered 0 (0
        unique) points of data.`): the command's own account of its work,
        which tells less than a line of the report proper."""
        if run.report_status is None:
            return frozenset()
        shapes = {shape(line) for stream, line, _ in self.lines if stream == "report"}
        return frozenset(raw for stream, line, raw in new if stream == "report" and shape(line) in shapes)

    def difference(self, run):
        return normalise.difference(self.lines, self.noise.apply(run.lines))


def neutral_runs(clean, neutral):
    """The lines of the neutral control's runs that may teach the noise.

    The neutral control does the clean program's heap operations and more
    work off the heap: instructions, pages of the stack and of a static
    array, a pause, system calls. A line on which it differs from the clean
    runs tracks the whole program (an instruction count, a time, a page
    fault or context switch count), and a fault's difference there says
    nothing about the heap: the line is noise whole, its numbers that the
    neutral control left alone too (valgrind's statistics of an arena, whose
    peak a fault moves where the neutral control moves its current size).
    Seconds since 1970 are normalised before this, so that a log that
    stamps every line with the time (dmalloc's) is not all noise when a
    neutral run falls in another second. A neutral run that did not end
    as the clean runs did (a checker that reports the stack or the pause)
    teaches nothing: its lines would be noise for a reason of its own."""
    statuses = {run.status for run in clean}
    intact = ("program", "output intact", "")
    return [run.lines for run in neutral
            if run.error is None and run.status in statuses and intact in run.lines]


def checker_lines(new):
    """The raw lines of `new` that may be the checker's: not the program's."""
    return [raw for stream, _, raw in new if stream != "program"]


def libc_message(plain, clean_plain, baseline):
    """The normalised lines that the C library (or the program) printed as it
    ended the fault's run without the checker, where it ended it otherwise
    than the clean program's run without the checker; the program's own
    words (baseline.program_says) are not the C library's."""
    # The C library ends a run by raising a signal (abort); a checker built
    # into the program (a sanitizer, with --build) exits with a status of
    # its own, and what it says is its own.
    if plain is None or plain.error is not None or not is_signal(plain.status):
        return set()
    before = collections.Counter((s, line) for s, line, _ in clean_plain.lines if s != "program")
    said = set()
    for stream, line, raw in plain.lines:
        if stream == "program":
            continue
        if before[(stream, line)] > 0:
            before[(stream, line)] -= 1
        elif not baseline.said_by_program(raw):
            said.add(line)
    return said


# A string the checker quotes, as a tracer quotes the buffer of a write:
# `writev(2, [{iov_base="free(): double free detected in "..., iov_len=40}`.
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')
# The fewest characters of a quoted string, cut short, that are taken for
# the C library's message it begins.
QUOTED_AT_LEAST = 16


def glued(line, message, found):
    """Where in a checker's line the C library's message begins, whole or
    the same finding from another of its functions, glued to the checker's
    own words (a tracer that writes its lines where the program writes the
    message, and was cut short by it); None where it is not there."""
    places = [line.rfind(text) for text in message if len(text.split()) > 1]
    places += [line.rfind("(): " + text) for text in found]
    places = [place for place in places if place >= 0]
    if not places:
        return None
    # Back to the start of the name of the function that found it.
    at = max(places)
    while at > 0 and (line[at - 1].isalnum() or line[at - 1] == "_"):
        at -= 1
    return at


def quotes(line, message):
    """Whether a checker's line holds the beginning of the C library's
    message inside a string it prints: a tracer's copy of the buffer the C
    library wrote, cut short, with its escapes."""
    for match in QUOTED.finditer(line):
        quoted = match.group(1).replace("\\n", " ").replace('\\"', '"').strip()
        if len(quoted) >= QUOTED_AT_LEAST and any(text.startswith(quoted) for text in message):
            return True
    return False


def libc_said(new, missing, baseline, message, found):
    """(the first of the new lines that says the C library's message, or
    None; the checker's own words on the fault before it). A tracer prints
    the call that the C library ends the run in, and its message glued to
    that call's line or quoted in the write that printed it: what it said
    before the message (the second release of a block) is its own, the
    call that the message cut short is the clean run's call, and what it
    said after is its account of the C library's ending."""
    for index, (stream, line, raw) in enumerate(new):
        if stream == "program":
            continue
        at = glued(line, message, found)
        if not (line in message or finding(line) in found or at is not None or quotes(line, message)):
            continue
        before = [said for s, _, said in new[:index] if s == stream]
        cut = line[:at].strip() if at else ""
        if cut and not quotes(cut, message):
            form = baseline.noise.template(stream, cut)
            if not any(s == stream and (gone.startswith(form) or normalise.normalise(gone_raw).startswith(cut))
                       for s, gone, gone_raw in missing):
                raw_at = glued(raw, message, found)
                before.append(raw[:raw_at] if raw_at else cut)
        return raw, before
    return None, []


def finding(line):
    """What the C library's allocator found, in a line of its message, with
    the name of the function that found it taken off; None for another line."""
    match = ALLOCATOR_FINDING.fullmatch(line)
    return match.group(1) if match else None


# The signals a run may end by that a checker gives an account of, by number
# as well as by name: the C library's abort, a guard page's or the system's
# fault, a killed or trapped run.
SIGNAL_NUMBERS = {"SIGABRT": 6, "SIGSEGV": 11, "SIGBUS": 7, "SIGILL": 4, "SIGFPE": 8, "SIGKILL": 9, "SIGTRAP": 5}


def ending_account(raws, status):
    """The lines of `raws` before the checker's account of how the run ended:
    that account (the signal, and everything said after the first line that
    names it, by its name, its number or its description, as a shell's
    `Segmentation fault`) is no finding of the checker's."""
    if not is_signal(status):
        return raws
    name = status.split()[1]
    number = SIGNAL_NUMBERS.get(name)
    described = signal.strsignal(number) if number else None
    mentions = re.compile(r"\b{}\b|\b{}\b".format(re.escape(name), re.escape(name[3:]))
                          + (r"|\bsignal {}\b".format(number) if number else "")
                          + (r"|\b{}\b".format(re.escape(described)) if described else ""))
    for index, raw in enumerate(raws):
        if mentions.search(words(raw)):
            return raws[:index]
    return raws


# The exit status a shell gives a command that SIGKILL ended.
KILLED_EXIT = 128 + SIGNAL_NUMBERS["SIGKILL"]


def killed(status):
    """"signal SIGKILL" where a run was killed: by SIGKILL itself, or exit
    137, a shell's report of it (a checker that is a script); else None.
    No checker reports a finding so: the system's out-of-memory killer, a
    CI's limit or a hand ends a run by SIGKILL."""
    return "signal SIGKILL" if status in ("signal SIGKILL", KILLED_EXIT) else None


def killed_without_a_word(status, said):
    """The kill that ended a run ("signal SIGKILL") where the checker said
    nothing before its account of it; None otherwise."""
    kill = killed(status)
    return kill if kill and not most_telling(ending_account(said, kill)) else None


def reported_death(status, plain):
    """The signal ("signal NAME") that ended the run without the checker,
    where the run under it exited 128 + that signal's number: the exit
    status a shell gives a command that a signal killed (a checker that is
    a script, as memusage is). None otherwise."""
    if plain is None or plain.error is not None or not is_signal(plain.status) or not isinstance(status, int):
        return None
    number = SIGNAL_NUMBERS.get(plain.status.split()[1])
    return plain.status if number is not None and status == 128 + number else None


def judge_run(run, baseline, plain, clean_plain, timeout):
    """The Outcome of one run of a fault under the checker."""
    if run.error is not None:
        return Outcome(NOT_RUN, "could not start: {}".format(run.error))
    if run.status == "timeout":
        return Outcome(TIMEOUT, "no end in {:g} s".format(timeout))
    new, missing = baseline.difference(run)
    said = checker_lines(new)
    chatter = baseline.chatter(new, run)
    if run.status in (126, 127):
        return Outcome(NOT_RUN, most_telling(said) or describe(run.status))
    for stream, _, raw in new:
        if stream == "stderr" and baseline.said_by_program(raw):
            return Outcome(NOT_RUN, words(raw))
    # The C library caught it, whatever the checker adds about the ending;
    # and so it did where another of its functions found the same (memory
    # the setup filled sends free() on to munmap_chunk()). A setup that
    # checks the releases itself finds otherwise: glibc's MALLOC_CHECK_=3
    # says `free(): invalid pointer` of a double free.
    message = libc_message(plain, clean_plain, baseline)
    found = {finding(line) for line in message} - {None}
    repeated, before = libc_said(new, missing, baseline, message, found)
    if repeated is not None:
        # What the checker showed of the fault before the C library spoke
        # is its own; the ending, status and all, is the C library's.
        if before and most_telling(before, chatter=chatter):
            return Outcome(SHOWN, most_telling(before, chatter=chatter))
        return Outcome(PLAIN, words(repeated))
    if run.status not in baseline.statuses:
        # A checker that is a script reports the program's death by a signal
        # as its shell does: exit 128 + N and `Segmentation fault`. Where the
        # run without it died of that signal, that is its ending, not a catch.
        death = reported_death(run.status, plain)
        kill = None if death else killed(run.status)
        findings = ending_account(said, death or kill or run.status)
        if findings and most_telling(findings, chatter=chatter):
            return Outcome(CAUGHT, most_telling(findings, chatter=chatter))
        if kill:
            return Outcome(NOT_RUN, "{}, and no word of the checker's: killed, not a report".format(
                describe(run.status)))
        if death:
            return Outcome(PLAIN, "{} for {}, as without the checker, and no word of the checker's".format(
                describe(run.status), death))
        if plain is not None and plain.error is None and plain.status == run.status:
            return Outcome(PLAIN, "{}, as without the checker, and no word of the checker's".format(
                describe(run.status)))
        # The run ends so only with the checker there: a guard page, a
        # debugging allocator's abort.
        return Outcome(CAUGHT, most_telling(said, chatter=chatter) or "{}, and not a word".format(
            describe(run.status)))
    # A report command that decides (mtrace's script exits 1 when memory was
    # not freed) speaks for the checker as much as its own status.
    if run.report_status not in baseline.report_statuses:
        return Outcome(CAUGHT, most_telling(said, chatter=chatter) or
                       "the report command's {}, and not a word".format(describe(run.report_status)))
    # A checker that calls it a fault in its own words has caught it, though
    # it exits as on the clean program (a leak report of a checker that
    # leaves the status alone: CI reads its words, or its report).
    # What it says of the clean program too, as often, but for its numbers
    # (dmalloc's `not freed` of the C++ runtime's own pool, numbered by the
    # calls before it), is not its finding on the fault.
    faulted = fault_words(new, baseline, run, chatter)
    if faulted:
        return Outcome(CAUGHT, words(faulted[0]))
    if said:
        return Outcome(SHOWN, most_telling(said, chatter=chatter) or words(said[0]))
    if missing:
        gone = checker_lines(missing)
        if gone:
            return Outcome(SHOWN, "no longer: " + (most_telling(gone) or words(gone[0])))
    # The program's own output alone differs: its bad write landed in its own
    # output buffer, where the setup's allocator laid the two side by side.
    # That is the program's doing, seen without a word of the checker's.
    if new or missing:
        return Outcome(SILENT, "the program's output is not intact, and the checker said nothing" if new
                       else "the program's output is intact now, and the checker said nothing")
    return Outcome(SILENT)


def combine(outcomes):
    """One Outcome of a program's runs: varies where they disagree."""
    kinds = collections.Counter(outcome.verdict for outcome in outcomes)
    if len(kinds) == 1:
        return outcomes[0]
    says = next((o.says for o in outcomes if o.verdict in (CAUGHT, SHOWN) and o.says), outcomes[0].says)
    return Outcome(VARIES, says, kinds)


def twin_problem(twin, baseline, timeout):
    """An Outcome of not-run when the fault's twin does not end as a clean
    run does under the checker; None when it passes."""
    for run in twin:
        if run.error is not None:
            return Outcome(NOT_RUN, "its twin could not start: {}".format(run.error))
        if run.status == "timeout":
            return Outcome(NOT_RUN, "its twin, without the fault, did not end in {:g} s either".format(timeout))
        new, _ = baseline.difference(run)
        broken = run.status not in baseline.statuses or any(
            stream == "program" for stream, _, _ in new)
        if broken:
            said = ending_account(checker_lines(new), run.status) or checker_lines(new)
            quote = most_telling(said) or describe(run.status)
            return Outcome(NOT_RUN, "its twin, without the fault, ends so too ({}): {}".format(
                describe(run.status), quote))
    return None


def judge_fault(runs, baseline, plain, clean_plain, timeout, twin=None):
    """The Outcome of a fault over its runs under the checker. `baseline`:
    the clean runs'; `twin`: the recordings of the fault's own twin under
    the checker, if it has one; `plain`: the fault's run without the
    checker; `clean_plain`: the clean program's run without it."""
    if twin:
        problem = twin_problem(twin, baseline, timeout)
        if problem is not None:
            return problem
        baseline = baseline.of_twin(twin)
    return combine([judge_run(run, baseline, plain, clean_plain, timeout) for run in runs])


def judge_control(baseline, clean_plain):
    """The clean program's Outcome (silent: a reported clean program stops
    the command before this), saying what the checker printed on it, and
    whether it printed nothing at all."""
    plain_lines = sorted((s, line) for s, line, _ in baseline.noise.apply(clean_plain.lines) if s != "program")
    clean_lines = sorted((s, line) for s, line, _ in baseline.lines if s != "program")
    if clean_lines == plain_lines:
        return Outcome(SILENT, "the checker printed nothing: the output of a run without it"), True
    said = [raw for stream, _, raw in baseline.lines if stream in ("stdout", "stderr", "report")]
    return Outcome(SILENT, most_telling(said, last=True)), False


def clean_report(run, clean_plain):
    """The checker's words on a clean run that it reported: the line that
    reports it, and the last lines it said."""
    plain = collections.Counter((s, line) for s, line, _ in clean_plain.lines)
    said = []
    for stream, line, raw in run.lines:
        if stream == "program":
            continue
        if plain[(stream, line)] > 0:
            plain[(stream, line)] -= 1
        else:
            said.append(raw)
    return most_telling(said, last=True), said
