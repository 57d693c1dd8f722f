#!/usr/bin/env python3
"""Runs a Windows program under wine with its heap traced
(WINEDEBUG=+pid,+loaddll,+heap) and prints what a reader needs of the trace:

  status: 0                    how the run ended (or "status: signal ...")
  stdout: 'begin app1begin app2'   its standard output, as a Python literal
  C runtime heap: <handle>     the heap msvcrt.dll creates as it starts
  alloc <size> <address>       that heap's allocations and releases, in order
  free <address>
  <class>:heap:<message>       wine's own warnings and errors about any heap

wine allocates blocks of its own, 0x80 bytes among them, on the process
heap; the program's operator new goes through msvcrt.dll's malloc to the
heap msvcrt.dll creates, which is the first heap to appear after that DLL is
loaded. Its calls are the program's. With +heap, wine also checks a block's
header and tail, and a released block, each time it touches the block.

  wine_heap.py WINE PROGRAM.exe [ARGUMENTS...]
"""

import os
import re
import signal
import subprocess
import sys

TRACE = re.compile(r"^(?P<process>[0-9a-f]{4,}):[0-9a-f]{4,}:(?P<text>.*)$")
ALLOCATE = re.compile(r"^trace:heap:RtlAllocateHeap handle (?P<heap>[0-9A-F]+), flags [^,]*, "
                      r"size (?P<size>0x[0-9a-f]+), return (?P<ptr>[0-9A-F]+)")
RELEASE = re.compile(r"^trace:heap:RtlFreeHeap handle (?P<heap>[0-9A-F]+), flags [^,]*, ptr (?P<ptr>[0-9A-F]+)")
HANDLE = re.compile(r"^trace:heap:Rtl\w+ handle (?P<heap>[0-9A-F]+),")


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    environment = dict(os.environ, WINEDEBUG="+pid,+loaddll,+heap")
    run = subprocess.run(argv[1:], env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=300)
    status = "signal " + signal.Signals(-run.returncode).name if run.returncode < 0 else str(run.returncode)
    out = ["status: " + status, "stdout: {!r}".format(run.stdout.decode("utf-8", "backslashreplace"))]
    lines = run.stderr.decode("utf-8", "replace").splitlines()
    # wine starts helper processes of its own (conhost.exe, for one), which
    # inherit the trace; the program's process is the one that loads it.
    program = os.path.basename(next((a for a in argv[2:] if a.lower().endswith(".exe")), argv[-1])).lower()
    process = None
    for line in lines:
        match = TRACE.match(line)
        if match and match.group("text").startswith("trace:loaddll:") and \
                ('\\' + program + '"') in match.group("text").lower():
            process = match.group("process")
            break
    known_heaps = set()
    msvcrt_loaded = False
    heap_created = False
    crt_heap = None
    for line in lines:
        match = TRACE.match(line)
        if not match or match.group("process") != process:
            continue
        text = match.group("text")
        if re.match(r"^(warn|err|fixme):heap:", text):
            out.append(text)
            continue
        if text.startswith("trace:loaddll:") and '\\msvcrt.dll"' in text:
            msvcrt_loaded = True
            continue
        if msvcrt_loaded and text.startswith("trace:heap:RtlCreateHeap"):
            heap_created = True
            continue
        handle = HANDLE.match(text)
        if not handle:
            continue
        if crt_heap is None:
            if heap_created and handle.group("heap") not in known_heaps:
                crt_heap = handle.group("heap")
                out.append("C runtime heap: " + crt_heap)
            else:
                known_heaps.add(handle.group("heap"))
                continue
        if handle.group("heap") != crt_heap:
            continue
        allocate = ALLOCATE.match(text)
        release = RELEASE.match(text)
        if allocate:
            out.append("alloc {} {}".format(allocate.group("size"), allocate.group("ptr")))
        elif release:
            out.append("free " + release.group("ptr"))
    if process is None:
        out.append("no process loaded " + program)
    elif crt_heap is None:
        out.append("no heap created after msvcrt.dll was loaded")
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
