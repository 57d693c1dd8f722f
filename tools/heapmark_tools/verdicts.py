"""The verdicts a checker case declares on the program's faults
(kit/faults.py), read from its `# VERDICT:` lines:

  # VERDICT: FAULT[/KIND] VERDICT [OUTCOMES] [| WHAT IT SAYS]

FAULT     a fault's id
KIND      the build's runtime kind it holds for: shared or static (how the
          C++ runtime is linked), libc++-shared or libc++-static where libc++
          differs from libstdc++; none: all of them
VERDICT   caught   the checker flags the fault in its own words
          shown    its trace or report shows the fault, but nothing flags it
          silent   it reports nothing: the case's SILENT lines hold
          plain    the run ends as it does without the checker (the C library's
                   abort, the system's signal) before the checker says anything
          varies   the outcome differs from run to run; OUTCOMES says which
                   came how often, as `caught=7,silent=3`
          not-run  the checker cannot run this fault; WHAT IT SAYS gives why
WHAT IT SAYS  the checker's key words, for the matrix

A build of kind libc++-static takes the verdict declared for libc++-static,
else for static, else for all of them; libc++-shared likewise.

The lines FileCheck must find come under the case's prefixes: the verdict's
own (CAUGHT, SHOWN, SILENT, PLAIN, shared by every fault with that verdict),
and the fault's (LEAK, DOUBLE-FREE, ..., or DOUBLE-FREE-STATIC where the
verdict was declared for one kind; for a `varies` outcome LEAK-CAUGHT and so
on). A caught, shown or plain verdict needs lines of the fault's own. A
silent one is held to the fault's CLEAN lines (REALLOC-STALE-READ-CLEAN)
instead of the SILENT ones where the case has them: the signature of a
clean run of a fault whose heap calls differ from the clean program's (a
tracer lists a realloc or a thread's block), which must still say that the
checker reports nothing.

heapmark-check judges the same runs by one rule for every checker, on the
exit status and on what differs from a clean run. Where its verdict differs
from the declared one, the case says so, and why, in `# GENERIC:` lines:

  # GENERIC: FAULT[,FAULT...][/KIND] VERDICT[,VERDICT...] | WHY
  # GENERIC: none | WHY

VERDICT is heapmark-check's verdict on that fault (a word of GENERIC_VERDICTS;
`shown,silent` where it gives either from run to run), and WHY what its rule
sees that the case's FileCheck lines do not, or the reverse. `none` says that heapmark-check cannot run the case's
fault command at all. KIND is the build's kind exactly, else the line holds for all of
them: unlike a verdict's, a line for static does not hold for libc++-static,
since what the generic rule sees follows the runtime's own allocations
(libstdc++'s exception pool), which libc++ does not make.
tests/judges/judges.py holds the two judges to agreeing, cell by cell.

A documented setting of the checker that moves a verdict is declared through
that setting, and checked as the verdicts are, in a run of its own with the
fault command changed:

  # SWITCH: FAULT[,FAULT...][/KIND] VERDICT with WORD => WORDS...

the first word WORD of the fault command (an option, or VAR=VALUE after env)
becomes WORDS, and each FAULT's verdict is then VERDICT (caught, shown, plain
or silent), checked with the verdict's prefix (SILENT, SHOWN, ...) and the
fault's own for the switch, FAULT-SWITCH (HUGE-ALLOCATION-SWITCH). KIND, as a
verdict's, limits it to builds of that kind.

A case whose checker is a build of its own (a sanitizer's preset) names
that build for heapmark-check's --build, with the runtime kind it makes:

  # GENERIC-BUILD: KIND COMPILER FLAGS...

and is judged so in a build that cannot run it itself.
"""

import re

# The fault definitions are the kit's.
import faults
# The verdict words are heapmark-check's, declared once in its package.
from heapmark_check import verdicts as verdict_table

KINDS = ("shared", "static", "libc++-shared", "libc++-static")
# A case declares any verdict but timeout (a run that hangs fails the case);
# a run of a varying fault has one of the outcomes that a single run has.
VERDICTS = tuple(v.word for v in verdict_table.VERDICTS if v is not verdict_table.TIMEOUT)
OUTCOMES = tuple(v.word for v in verdict_table.VERDICTS
                 if v not in (verdict_table.VARIES, verdict_table.TIMEOUT, verdict_table.NOT_RUN))

LINE = re.compile(r"^# VERDICT:\s*(?P<fault>[a-z-]+?)(?:/(?P<kind>[a-z+-]+))?\s+(?P<verdict>[a-z-]+)"
                  r"(?:\s+(?P<outcomes>[a-z]+=\d+(?:,[a-z]+=\d+)*))?\s*(?:\|\s*(?P<says>.*?))?\s*$")


class Verdict:
    def __init__(self, fault, kind, verdict, outcomes, says):
        self.fault = fault
        self.kind = kind
        self.verdict = verdict
        self.outcomes = outcomes  # [(outcome, runs)] for varies
        self.says = says

    # A SWITCH line's verdict has lines of its own: FAULT-SWITCH.
    suffix = ""

    def prefix_base(self):
        """The fault's own FileCheck prefix for this verdict."""
        base = self.fault.upper() + self.suffix
        if self.kind != "all":
            base += "-" + self.kind.upper().replace("LIBC++", "LIBCXX")
        return base


def parse(text, where, complete=True):
    """The verdicts a case's text declares, by (fault, kind); SystemExit on an
    ill-formed declaration, or an incomplete one unless complete is False."""
    declared = {}
    for number, line in enumerate(text.splitlines(), 1):
        if not line.startswith("# VERDICT:"):
            continue
        match = LINE.match(line)
        if not match:
            raise SystemExit("{}:{}: not a verdict line: {}".format(where, number, line))
        fault, kind, verdict = match.group("fault"), match.group("kind") or "all", match.group("verdict")
        if fault not in faults.IDS:
            raise SystemExit("{}:{}: no such fault: {}".format(where, number, fault))
        if kind != "all" and kind not in KINDS:
            raise SystemExit("{}:{}: no such runtime kind: {}".format(where, number, kind))
        if verdict not in VERDICTS:
            raise SystemExit("{}:{}: no such verdict: {}".format(where, number, verdict))
        outcomes = []
        if match.group("outcomes"):
            for item in match.group("outcomes").split(","):
                outcome, runs = item.split("=")
                if outcome not in OUTCOMES:
                    raise SystemExit("{}:{}: no such outcome: {}".format(where, number, outcome))
                outcomes.append((outcome, int(runs)))
        if (verdict == "varies") != bool(outcomes) or (verdict == "varies" and len(outcomes) < 2):
            raise SystemExit("{}:{}: `varies`, and only it, lists two outcomes or more".format(where, number))
        says = match.group("says") or ""
        if verdict == "not-run" and not says:
            raise SystemExit("{}:{}: a not-run verdict says why".format(where, number))
        if (fault, kind) in declared:
            raise SystemExit("{}:{}: a second verdict for {} ({})".format(where, number, fault, kind))
        declared[(fault, kind)] = Verdict(fault, kind, verdict, outcomes, says)
    if declared and complete:
        for fault in faults.IDS:
            for kind in KINDS:
                if resolve(declared, fault, kind) is None:
                    raise SystemExit("{}: no verdict on {} for a {} build".format(where, fault, kind))
    return declared


def lookup_order(kind):
    order = [kind]
    if kind.startswith("libc++-"):
        order.append(kind[len("libc++-"):])
    order.append("all")
    return order


def resolve(declared, fault, kind):
    for key in lookup_order(kind):
        if (fault, key) in declared:
            return declared[(fault, key)]
    return None


def check_prefix_sets(verdict, text=None):
    """The sets of FileCheck prefixes of which one must match: one set, or
    one per outcome of a varying verdict. A silence for which the case
    (TEXT) has lines of the fault's own clean run (LEAK-CLEAN, ...) is held
    to those alone: the fault makes other heap calls than the clean program,
    for which the case's SILENT lines are written."""
    base = verdict.prefix_base()
    if verdict.verdict == "silent" and text is not None and has_lines(text, base + "-CLEAN"):
        return [[base + "-CLEAN"]]
    if verdict.verdict != "varies":
        return [[verdict.verdict.upper(), base]]
    return [[outcome.upper(), base + "-" + outcome.upper()] for outcome, _ in verdict.outcomes]


def has_lines(text, prefix):
    """Whether a case's text has FileCheck lines of this prefix."""
    return re.search(r"^# {}(-NOT|-NEXT|-SAME|-DAG)?:".format(re.escape(prefix)), text, re.MULTILINE) is not None


def missing_lines(text, verdict):
    """Why the case cannot check this verdict, or None: a verdict other than
    silent needs lines of the fault's own, silence needs SILENT lines."""
    for prefixes in check_prefix_sets(verdict):
        outcome, own = prefixes
        if outcome == "SILENT":
            if not has_lines(text, "SILENT") and not has_lines(text, own):
                return "no SILENT lines to check the silence on {}".format(verdict.fault)
        elif not has_lines(text, own):
            return "no {} lines: what shows the {} verdict on {}".format(own, outcome.lower(), verdict.fault)
    return None


GENERIC_VERDICTS = verdict_table.WORDS
GENERIC_LINE = re.compile(r"^# GENERIC:\s*(?:(?P<none>none)|(?P<fault>[a-z,-]+?)(?:/(?P<kind>[a-z+-]+))?\s+"
                          r"(?P<verdict>[a-z,-]+))\s*\|\s*(?P<why>\S.*?)\s*$")


class Generic:
    def __init__(self, fault, kind, verdicts, why):
        self.fault = fault
        self.kind = kind
        self.verdicts = verdicts  # one, or those it gives from run to run
        self.verdict = ",".join(verdicts)
        self.why = why


def parse_generic(text, where):
    """A case's `# GENERIC:` lines: (why heapmark-check cannot run its fault
    command, or None; heapmark-check's differing verdicts by (fault, kind)).
    SystemExit on an ill-formed line, or a fault's line where the case says
    none."""
    none, generic = None, {}
    for number, line in enumerate(text.splitlines(), 1):
        if not line.startswith("# GENERIC:"):
            continue
        match = GENERIC_LINE.match(line)
        if not match:
            raise SystemExit("{}:{}: not a GENERIC line (FAULT[/KIND] VERDICT | WHY, or none | WHY): {}".format(
                where, number, line))
        if match.group("none"):
            if none is not None:
                raise SystemExit("{}:{}: a second `none`".format(where, number))
            none = match.group("why")
            continue
        kind, given = match.group("kind") or "all", match.group("verdict").split(",")
        if kind != "all" and kind not in KINDS:
            raise SystemExit("{}:{}: no such runtime kind: {}".format(where, number, kind))
        for verdict in given:
            if verdict not in GENERIC_VERDICTS:
                raise SystemExit("{}:{}: no such verdict of heapmark-check's: {}".format(where, number, verdict))
        for fault in match.group("fault").split(","):
            if fault not in faults.IDS:
                raise SystemExit("{}:{}: no such fault: {}".format(where, number, fault))
            if (fault, kind) in generic:
                raise SystemExit("{}:{}: a second GENERIC line for {} ({})".format(where, number, fault, kind))
            generic[(fault, kind)] = Generic(fault, kind, given, match.group("why"))
    if none is not None and generic:
        raise SystemExit("{}: GENERIC none, and lines for faults besides".format(where))
    return none, generic


def resolve_generic(generic, fault, kind):
    """The GENERIC line that holds for a fault on a build of this kind, or None."""
    return generic.get((fault, kind)) or generic.get((fault, "all"))


GENERIC_BUILD_LINE = re.compile(r"^# GENERIC-BUILD:\s*(?P<kind>[a-z+-]+)\s+(?P<command>\S.*?)\s*$", re.MULTILINE)


def parse_generic_build(text, where):
    """(runtime kind, compile command) of a case's `# GENERIC-BUILD:` line, or None."""
    found = GENERIC_BUILD_LINE.findall(text)
    if len(found) > 1:
        raise SystemExit("{}: more than one GENERIC-BUILD line".format(where))
    if found and found[0][0] not in KINDS:
        raise SystemExit("{}: GENERIC-BUILD: no such runtime kind: {}".format(where, found[0][0]))
    return found[0] if found else None


SWITCH_LINE = re.compile(r"^# SWITCH:\s*(?P<faults>[a-z,-]+?)(?:/(?P<kind>[a-z+-]+))?\s+(?P<verdict>[a-z]+)\s+with\s+"
                         r"(?P<word>\S+)\s+=>\s+(?P<words>\S.*?)\s*$")


class Setting:
    def __init__(self, number, faults, kind, verdict, word, words):
        self.number = number  # its place among the case's SWITCH lines, from 1
        self.faults = faults
        self.kind = kind
        self.verdict = verdict
        self.word = word
        self.words = words

    def holds_for(self, kind):
        return self.kind == "all" or self.kind in lookup_order(kind)

    def declared(self, fault):
        """The verdict it declares on FAULT, as a VERDICT line would, with
        the fault's lines under FAULT-SWITCH (LEAK-SWITCH)."""
        verdict = Verdict(fault, "all", self.verdict, [], "")
        verdict.suffix = "-SWITCH"
        return verdict

    def applied(self, step, where):
        """A fault step with the setting made; SystemExit where the step lacks WORD."""
        words = step.split(" ")
        if self.word not in words:
            raise SystemExit("{}: SWITCH {}: the fault command has no word `{}`".format(where, self.number, self.word))
        words[words.index(self.word)] = self.words
        return " ".join(words)


def parse_settings(text, where):
    """The case's `# SWITCH:` lines; SystemExit on an ill-formed one."""
    settings = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.startswith("# SWITCH:"):
            continue
        match = SWITCH_LINE.match(line)
        if not match:
            raise SystemExit("{}:{}: not a SWITCH line (FAULT[,FAULT...][/KIND] VERDICT with WORD => WORDS): {}"
                             .format(where, number, line))
        kind, verdict = match.group("kind") or "all", match.group("verdict")
        if kind != "all" and kind not in KINDS:
            raise SystemExit("{}:{}: no such runtime kind: {}".format(where, number, kind))
        if verdict not in ("caught", "shown", "plain", "silent"):
            raise SystemExit("{}:{}: a setting's verdict is caught, shown, plain or silent: {}".format(
                where, number, verdict))
        named = match.group("faults").split(",")
        for fault in named:
            if fault not in faults.IDS:
                raise SystemExit("{}:{}: no such fault: {}".format(where, number, fault))
        settings.append(Setting(len(settings) + 1, named, kind, verdict, match.group("word"), match.group("words")))
    return settings
