"""A run's output as the judge reads it, in bounded memory and time however
much the checker wrote: a verbose checker (valgrind's --trace-malloc=yes on
the depth probe) writes hundreds of megabytes, and every line the judge
keeps costs it tens of microseconds.

An output of at most HEAD_LINES + TAIL_LINES lines and HEAD + TAIL bytes is
kept whole. Of a longer one are kept:
  - its first HEAD_LINES lines, fewer where they pass HEAD bytes;
  - its last TAIL_LINES lines, fewer where they pass TAIL bytes;
  - of the SCAN bytes that follow the head, each line of a kind not seen
    before in the output, up to FOUND bytes of them: a line's kind is the
    line without its digits and the letters a to f, so that a trace's
    lines of a few kinds, whose counts and addresses differ, are left out,
    and a report amid them is kept.
What lies beyond SCAN is not read at all, so that the time taken is bounded
too. The head and the tail are cut by lines where they can be, so that two
runs whose lines differ in width (a pid of one more digit) are cut at the
same lines. Two marker lines say what was left out, and how much; the
judge does not read them (judged). Every line kept is cut at LINE bytes,
with a marker of one text for every line, so that two lines cut alike
compare alike."""

import os

HEAD = 256 * 1024
HEAD_LINES = 1024
TAIL = 256 * 1024
TAIL_LINES = 1024
SCAN = 16 * 1024 * 1024
FOUND = 64 * 1024
LINE = 4096
CHUNK = 256 * 1024
# What a line's kind leaves out: decimal digits and hexadecimal letters.
NOT_KIND = b"0123456789abcdefABCDEF"
LINE_CUT = b" [heapmark-check: line cut at %d bytes]" % LINE


class Output(bytes):
    """An output as kept: `size`, the bytes it had; `markers`, the marker
    lines put in where bytes were left out (none where it is whole)."""

    size = 0
    markers = ()


def judged(data):
    """What the judge reads of an output: all but its marker lines."""
    for marker in getattr(data, "markers", ()):
        data = data.replace(marker, b"")
    return data


def cut_line(line):
    return line if len(line) <= LINE else line[:LINE] + LINE_CUT


def cut_lines(data):
    """`data` with each line longer than LINE bytes cut."""
    if len(data) <= LINE:
        return data
    lines = data.split(b"\n")
    if max(map(len, lines)) <= LINE:
        return data
    return b"\n".join(cut_line(line) for line in lines)


def _grouped(number):
    return "{:,}".format(number).encode()


class Source:
    """Bytes to read at any offset: one or more files one after another,
    or bytes held in memory."""

    def __init__(self, pieces):
        # [(path or None, bytes or None, length)]: a file's first `length`
        # bytes, or bytes of its own.
        self.pieces = pieces
        self.size = sum(length for _, _, length in pieces)
        self.files = {}

    @classmethod
    def of_files(cls, paths, newline=False):
        """The files one after another, each that does not end with a
        newline given one where `newline` says."""
        pieces = []
        for path in paths:
            try:
                with open(path, "rb") as file:
                    size = os.fstat(file.fileno()).st_size
                    last = os.pread(file.fileno(), 1, size - 1) if size else b""
            except OSError:
                continue
            pieces.append((path, None, size))
            if newline and last and last != b"\n":
                pieces.append((None, b"\n", 1))
        return cls(pieces)

    @classmethod
    def of_bytes(cls, data):
        return cls([(None, data, len(data))])

    def read(self, start, length):
        """Up to `length` bytes from `start`."""
        out = []
        offset = 0
        for path, data, size in self.pieces:
            if length <= 0:
                break
            if start < offset + size:
                at = start - offset
                take = min(size - at, length)
                out.append(data[at:at + take] if data is not None else self._pread(path, take, at))
                start += take
                length -= take
            offset += size
        return b"".join(out)

    def _pread(self, path, length, at):
        try:
            if path not in self.files:
                self.files[path] = open(path, "rb")
            return os.pread(self.files[path].fileno(), length, at)
        except OSError:
            return b""

    def close(self):
        for file in self.files.values():
            file.close()
        self.files = {}


def kept(source):
    """What is kept of the source's bytes (the module's rule), an Output."""
    try:
        return _kept(source)
    finally:
        source.close()


def _kept(source):
    size = source.size
    start = source.read(0, min(size, HEAD + TAIL))
    lines = start.count(b"\n") + (not start.endswith(b"\n") and size > 0)
    if size <= HEAD + TAIL and lines <= HEAD_LINES + TAIL_LINES:
        whole = Output(cut_lines(start))
        whole.size = size
        return whole
    head_end = _head_end(start)
    head = cut_lines(start[:head_end])
    tail_start = _tail_start(source, head_end)
    tail = cut_lines(source.read(tail_start, size - tail_start))
    found = _found(source, head, head_end, min(tail_start, head_end + SCAN))
    if not head.endswith(b"\n"):
        head += b"\n"  # a first line longer than the head, cut
    between = tail_start - head_end
    counts = (_grouped(between), _grouped(size), _grouped(min(between, SCAN)), _grouped(len(found)))
    before = (b"[heapmark-check: %s bytes of %s left out here; of the first %s of them, the lines of a kind"
              b" not seen before (%s bytes) follow]\n" % counts)
    after = b"[heapmark-check: the last %s bytes follow]\n" % _grouped(size - tail_start)
    output = Output(head + before + found + after + tail)
    output.size = size
    output.markers = (before, after)
    return output


def _head_end(start):
    """Where the head ends: after its first HEAD_LINES lines, fewer where
    they pass HEAD bytes; after HEAD bytes where its first line does."""
    end = 0
    for _ in range(HEAD_LINES):
        at = start.find(b"\n", end, HEAD)
        if at < 0:
            break
        end = at + 1
    return end or min(HEAD, len(start))


def _tail_start(source, head_end):
    """Where the tail begins: at the start of the last TAIL_LINES lines,
    fewer where they pass TAIL bytes, none before head_end; at the end
    where the last line alone passes TAIL bytes."""
    size = source.size
    floor = max(head_end, size - TAIL)
    # From the byte before the floor, which tells whether a line starts there.
    window = source.read(floor - 1, size - floor + 1)
    end = len(window) - 1 if window.endswith(b"\n") else len(window)
    start = None
    for _ in range(TAIL_LINES):
        at = window.rfind(b"\n", 0, end)
        if at < 0:
            break
        start, end = at + 1, at
    return size if start is None else floor - 1 + start


def _found(source, head, start, end):
    """The lines between `start` and `end` of a kind that neither the head
    nor an earlier one of them has, up to FOUND bytes; a line that
    crosses `start` or `end` is left out."""
    kinds = set(head.translate(None, NOT_KIND).split(b"\n"))
    found = []
    total = 0
    inside = source.read(start - 1, 1) != b"\n"  # within a line that began before
    carried = b""
    at = start
    while at < end and total < FOUND:
        block = source.read(at, min(CHUNK, end - at))
        if not block:
            break
        at += len(block)
        block = carried + block
        carried = b""
        if inside:
            newline = block.find(b"\n")
            if newline < 0:
                continue
            block = block[newline + 1:]
            inside = False
        last = block.rfind(b"\n") + 1
        whole, rest = block[:last], block[last:]
        keys = whole.translate(None, NOT_KIND).split(b"\n")[:-1]
        long_line = []
        if rest and at < end:
            if len(rest) <= LINE:
                carried = rest  # the line goes on in the next block
            else:
                # A line longer than LINE: its start is looked at, the rest let go.
                long_line = [rest]
                keys.append(rest.translate(None, NOT_KIND))
                inside = True
        new = set(keys)
        new.difference_update(kinds)
        if not new:
            continue
        for key, line in zip(keys, whole.split(b"\n")[:-1] + long_line):
            if key not in new:
                continue
            new.discard(key)
            line = cut_line(line)
            key = line.translate(None, NOT_KIND)
            if key in kinds:
                continue  # cut, it is of a kind seen
            kinds.add(key)
            if total + len(line) + 1 > FOUND:
                total = FOUND
                break
            found.append(line + b"\n")
            total += len(line) + 1
    return b"".join(found)


def read_files(paths, newline=False):
    """The files' contents one after another, as one output kept (kept);
    `newline`: each that does not end with one given a newline."""
    return kept(Source.of_files(paths, newline))


def read_file(path):
    return read_files([path])


def bounded(data):
    """An output held whole (a recording's), kept as heapmark-check keeps a
    run's."""
    return kept(Source.of_bytes(data))
