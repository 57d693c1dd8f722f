"""What a command shows of its runs as they end: a line on the terminal, and
each run's files in the --keep directory."""

import sys


class Progress:
    """A line on the terminal, rewritten as runs end; nothing into a pipe."""

    def __init__(self, total, stream=None):
        self.total = total
        self.done = 0
        self.stream = stream or sys.stderr
        self.on = self.stream.isatty()

    def tick(self, what):
        self.done += 1
        if self.on:
            self.stream.write("\r\x1b[Kheapmark-check: {}/{} runs done ({})".format(self.done, self.total, what))
            self.stream.flush()

    def clear(self):
        if self.on and self.done:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
