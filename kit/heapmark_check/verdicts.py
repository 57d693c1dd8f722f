"""The verdict words, declared once each: what heapmark-check says of a
program under a checker. The judge, every report format, the fault matrix
and both of its legends read this table; nothing else lists the words.

Each verdict has its letter in the matrix, its meaning, whether it counts as
the checker reacting (a setup with no such verdict on any fault did not look:
exit 3), whether it counts as caught (what --expect asks for) and its colour
in the map's picture and on the HTML page.

The colours are Okabe and Ito's palette, which reads for every common kind of
colour blindness: caught against silent is blue against orange, and no two
verdicts are only red against green. not-run, no answer at all, is a light
grey.
"""

import collections


class Verdict(collections.namedtuple("Verdict", "word letter meaning reacted caught colour")):
    __slots__ = ()

    def __str__(self):
        return self.word


CAUGHT = Verdict("caught", "C", "the checker flags it", True, True, "#0072B2")
SHOWN = Verdict("shown", "S", "the checker's own output shows it to a reader who compares it with the clean run's,"
                " without calling it an error", True, False, "#56B4E9")
PLAIN = Verdict("plain", "P", "the run ends as it does without the checker: the C library's abort or the"
                " system's signal comes first", False, False, "#CC79A7")
SILENT = Verdict("silent", ".", "nothing reported", False, False, "#E69F00")
# Whether a fault that varies counts as the checker reacting, or as caught,
# its runs tell (Outcome.reacted, Outcome.caught).
VARIES = Verdict("varies", "V", "differs from run to run", False, False, "#F0E442")
TIMEOUT = Verdict("timeout", "T", "the run did not end within the timeout", False, False, "#000000")
NOT_RUN = Verdict("not-run", "-", "the checker cannot run it", False, False, "#DDDDDD")

VERDICTS = (CAUGHT, SHOWN, PLAIN, SILENT, VARIES, TIMEOUT, NOT_RUN)
BY_WORD = {verdict.word: verdict for verdict in VERDICTS}
WORDS = tuple(verdict.word for verdict in VERDICTS)


def named(word):
    """The verdict of a word; KeyError names the words there are."""
    try:
        return BY_WORD[word]
    except KeyError:
        raise KeyError("no verdict `{}` (the verdicts: {})".format(word, ", ".join(WORDS))) from None


class Outcome:
    """A verdict on one program, with what the checker said to earn it and,
    where the runs disagree (varies), how many runs had each verdict."""

    __slots__ = ("verdict", "says", "counts")

    def __init__(self, verdict, says="", counts=None):
        self.verdict = verdict
        self.says = says
        self.counts = dict(counts or {})  # Verdict -> runs, for varies

    @property
    def reacted(self):
        if self.verdict is VARIES:
            return any(verdict.reacted for verdict in self.counts)
        return self.verdict.reacted

    @property
    def caught(self):
        return self.verdict.caught

    def counts_text(self):
        return ",".join("{}={}".format(verdict.word, self.counts[verdict]) for verdict in VERDICTS
                        if verdict in self.counts)

    def __eq__(self, other):
        return isinstance(other, Outcome) and (self.verdict, self.says, self.counts) == (
            other.verdict, other.says, other.counts)

    def __repr__(self):
        return "Outcome({}, {!r}{})".format(self.verdict.word, self.says,
                                            ", " + self.counts_text() if self.counts else "")
