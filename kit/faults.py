#!/usr/bin/env python3
"""The program's own faults, built on purpose, so that each checker case can
show that its checker looks: a checker that looked at nothing is clean too.

Each fault is src/main.cpp with one named edit. The edits replace lines of
the program as it stands, so the faults follow the program; an edit whose
line is gone is an error that names the fault. The program's own package
installs nothing faulty; heapmark-check's carries the builds.

Every access to the block goes through a volatile lvalue: g++ -O2 and -O3
remove a plain store into a block that is released unread as a dead store,
sanitizer builds included, and the built fault would then hold no fault. A
byte read goes into a volatile local too: valgrind drops a load whose value
is never used, and would then not see the read at all. The
memcheck and AddressSanitizer cases declare every access fault caught, so a
build whose access was optimised away fails there.

Each fault has a clean twin: what a checker says of the fault is compared
with what it says of the twin, so a fault that does more than the clean
program to set up its bad access (a second block, a search for a reused
address, a copy, a static array) has a twin that does all of that too,
without the bad access; its report differs from the twin's by the fault
alone. A fault whose change is the block itself (left unreleased, never
obtained, of another size) or only adds a bad release has the clean program
as its twin. A twin, like its fault, is main.cpp with edits.

The probes map where a checker stops looking around the block: `write` and
`read` access one byte at an offset from the block's start or end, given as
their one argument (start+N, start-N, end+N, end-N; N decimal, at most
PROBE_LIMIT), `reuse` reads the released block through its stale pointer
after N more 128-byte blocks were obtained and released (N its argument),
and `depth` measures how long the allocator holds a released block back:
after the release it obtains and releases 128-byte blocks until the
allocator hands the released address back (use-after-reuse's search), at
most L of them, then reads or writes one byte through the stale pointer. Its
three arguments: `read` or `write`, L, and the name of a file in its working
directory, to which it writes, before the access, how many blocks it
released before the address came back (`K`), or `>L` where it did not come
back (it then makes no access: a result, not a failure).
Each probe takes the block's size in bytes as an optional last argument
(1 to PROBE_LIMIT; without it 128, the program's own): the block and the
same-size blocks are of that size, and end+N counts from its end.
A malformed or missing argument: one line on standard error, nothing on
standard output, exit USAGE_STATUS (64, as heapmark-check's own usage
errors). Each probe has a clean twin that parses alike and obtains the same
blocks: `write` and `read` make their access at the nearest byte inside
the block instead (the same one access, never outside), `reuse` makes no
read, `depth` searches alike and accesses the block through the pointer the
allocator handed back. They print the program's two markers and exit 0, as it does.

For other programs:
  FAULTS                      each fault's record, Fault(id, what, edits, twin,
                              cwe, needs), its twin a Twin(why it is what it
                              is, edits or CLEAN: the clean program), cwe its
                              weakness class (CWE-N), needs what its build needs
  build_flags(id, argv)       the flags a fault's build (and its twin's) adds
                              to the compile command ARGV
  IDS, BY_ID                  the ids in order; {id: its Fault}
  faulty_source(main, id)     main.cpp's text with a fault's edits
  twin_of(id)                 the twin's edits, or None: the clean program
  TWIN_IDS                    the faults whose twin is a build of its own
  twin_source(main, id)       the text of a fault's own twin (not for None)
  PROBES                      the probes' names: write, read, reuse, depth
  probe_source(main, name, twin=False)  the text of a probe, or of its twin
  USAGE_STATUS, PROBE_LIMIT   a probe's status for a bad argument; largest N
  PROGRAM_SAYS                every line the programs print on standard error
                              of their own (when they cannot do their fault)
  NEUTRAL_EDITS               the neutral control's edits
  neutral_source(main)        the text of the neutral control

The neutral control is the clean program with the same heap operations
and more work that is not the heap's: instructions, memory touched on the
stack and in a static array, a pause and system calls. A line of a
checker's output that differs between it and the clean program tracks the
whole program (an instruction count, a time, the process's memory or its
context switches), not the heap: heapmark-check takes such a line for noise.

A build (kit/faults.cmake) puts them in tests/faults/<id>/, tests/intact/<id>/
(own twins only), tests/probe-faults/<name>/, tests/probe-intact/<name>/ and
tests/busier/ (the neutral control), each as heapmark; heapmark-check's
install, under lib/heapmark/ alike.

  faults.py generate SOURCE OUTDIR   write OUTDIR/<id>.cpp for each fault,
                                     OUTDIR/twins/<id>.cpp for each own twin,
                                     OUTDIR/probes/<name>.cpp,
                                     OUTDIR/probe-twins/<name>.cpp and
                                     OUTDIR/neutral.cpp (only where they
                                     changed); print "fault <id>", "needs <id>
                                     <what>" (THREADS, VECTOR_ANNOTATIONS: what
                                     its build and its twin's need), "twin <id>",
                                     "probe <name>" lines and "neutral"
  faults.py list                     print each id with what its edit does
                                     and what its twin is
  faults.py twins                    print the ids of the faults whose twin
                                     is a build of its own
  faults.py probes                   print the probes' names
"""

import collections
import pathlib
import sys

NEW = "char* volatile block = new char[128];"
DELETE = "delete[] block;"
INCLUDE = "#include <cstdio>"
ELEMENT = "static_cast<volatile char*>(block)"
# The address a pointer points at, without the top byte that a 64-bit
# processor may be told to ignore (arm64's top-byte-ignore), where a tagging
# checker keeps its tag: the faults that reach one block through another's
# pointer find their target by address, not by the pointers' values.
ADDRESS_OF = """
#include <cstdint>

// The address without the top byte that a tagging checker may use on a 64-bit processor.
static std::uintptr_t address_of(const void* pointer)
{
    const std::uintptr_t address_bits = sizeof(std::uintptr_t) == 8 ? UINTPTR_MAX >> 8 : UINTPTR_MAX;
    return reinterpret_cast<std::uintptr_t>(pointer) & address_bits;
}"""

# How many blocks use-after-reuse obtains, at most, while it waits for the
# released address to come back: enough to outlast a quarantine of 256 MiB.
REUSE_ATTEMPTS = 4000000
# What use-after-reuse says when the address never came back: it could not
# do its fault.
REUSE_GAVE_UP = "heapmark: the released block's address did not come back in {} allocations".format(REUSE_ATTEMPTS)


def c_string(text):
    """TEXT as a C string literal."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def reuse_search_edits(access):
    """use-after-reuse's edits, with ACCESS made once the released address is
    back: its twin searches alike and accesses through the new pointer."""
    return [(INCLUDE, INCLUDE + ADDRESS_OF),
            (DELETE, "char* const stale = block;\n    " + DELETE +
             "\n    char* volatile reused = nullptr;"
             "\n    for (long attempt = 0; attempt < " + str(REUSE_ATTEMPTS) + "; ++attempt) {"
             "\n        reused = new char[128];"
             "\n        // The same address; where the allocator tags its pointers, under another tag than the"
             "\n        // stale pointer's, as a block handed out again gets one."
             "\n        const bool stale_is_tagged = address_of(stale) != reinterpret_cast<std::uintptr_t>(stale);"
             "\n        if (address_of(reused) == address_of(stale) && (reused != stale || !stale_is_tagged)) {"
             "\n            break;"
             "\n        }"
             "\n        delete[] reused;"
             "\n        reused = nullptr;"
             "\n    }"
             "\n    if (reused == nullptr) {"
             "\n        std::fprintf(stderr, " + c_string(REUSE_GAVE_UP + "\n") + ");"
             "\n        return 1;"
             "\n    }"
             "\n    " + access +
             "\n    delete[] reused;")]


# realloc-stale-read's message where the C library grew the block in place:
# the stale pointer is then no stale pointer, and the fault not done.
REALLOC_IN_PLACE = "heapmark: realloc grew the block in place: the old pointer is not stale"
REALLOC_FAILED = "heapmark: realloc could not grow the block"


def realloc_edits(through):
    """realloc-stale-read's edits, its one byte read THROUGH the pointer from
    before the move (the fault) or the one realloc returned (its twin)."""
    return [(INCLUDE, INCLUDE + "\n#include <cstdlib>" + ADDRESS_OF),
            (NEW, NEW + "\n    char* volatile before_the_move = static_cast<char*>(std::malloc(128));"
             "\n    // A block obtained right after it, where it would grow: the C library grows a block in place"
             "\n    // where the memory after it is free."
             "\n    char* volatile behind = static_cast<char*>(std::malloc(128));"
             "\n    char* volatile moved = static_cast<char*>(std::realloc(before_the_move, 4096));"
             "\n    if (moved == nullptr) {"
             "\n        std::fprintf(stderr, " + c_string(REALLOC_FAILED + "\n") + ");"
             "\n        return 1;"
             "\n    }"
             "\n    if (address_of(moved) == address_of(before_the_move)) {"
             "\n        std::fprintf(stderr, " + c_string(REALLOC_IN_PLACE + "\n") + ");"
             "\n        return 1;"
             "\n    }"
             "\n    volatile char byte = static_cast<volatile char*>(" + through + ")[0];"
             "\n    static_cast<void>(byte);"
             "\n    std::free(moved);"
             "\n    std::free(behind);")]


def calloc_edits(count):
    """calloc-overflow's edits: a calloc of COUNT 128-byte elements, its null
    result checked."""
    return [(INCLUDE, INCLUDE + "\n#include <cstddef>\n#include <cstdlib>"),
            (NEW, NEW + "\n    // Known only at run time, so that the compiler cannot fold the call away."
             "\n    volatile std::size_t count = " + count + ";"
             "\n    void* volatile table = std::calloc(count, 128);"
             "\n    if (table != nullptr) {"
             "\n        std::free(table);"
             "\n    }")]


def malloc_size_edits(size):
    """huge-allocation's edits: a malloc of SIZE bytes, its null result checked."""
    return [(INCLUDE, INCLUDE + "\n#include <cstddef>\n#include <cstdlib>"),
            (NEW, NEW + "\n    // Known only at run time, so that the compiler cannot fold the call away."
             "\n    volatile std::size_t size = " + size + ";"
             "\n    void* volatile huge = std::malloc(size);"
             "\n    if (huge != nullptr) {"
             "\n        std::free(huge);"
             "\n    }")]


# The block's release, in a second thread, which the first joins.
RELEASED_BY_A_THREAD = ("std::thread releaser([&block]() { " + DELETE + " });"
                        "\n    releaser.join();")


def thread_block_edits(end):
    """thread-leak's edits: a second thread obtains a block, and its last
    statement, END, leaves it or releases it."""
    return [(INCLUDE, INCLUDE + "\n#include <thread>"),
            (DELETE, DELETE + "\n    std::thread obtainer([]() {"
             "\n        char* volatile kept = new char[128];"
             "\n        " + end +
             "\n    });"
             "\n    obtainer.join();")]


def vector_edits(index):
    """container-overflow's edits: a vector of capacity 128 and size 64, and
    one byte read at INDEX through data()."""
    return [(INCLUDE, INCLUDE + "\n#include <vector>"),
            (NEW, NEW + "\n    std::vector<char> letters;"
             "\n    letters.reserve(128);"
             "\n    letters.resize(64);"
             "\n    volatile char letter = static_cast<volatile char*>(letters.data())[" + str(index) + "];"
             "\n    static_cast<void>(letter);")]


# By a cast, not braces: clang's C++14 with libc++ declares the aligned
# forms but takes no braced enumerator from an int.
ALIGNED_NEW_LINE = "char* volatile block = new (std::align_val_t(64)) char[128];"
# clang leaves sized deallocation off unless told (-fsized-deallocation), and
# its <new> then declares no sized operator delete; every C++ runtime of
# C++14 on defines it all the same.
SIZED_DELETE_DECLARATION = ("\n#include <cstddef>\n#include <new>\n\n"
                            "// Declared here too: a compiler with sized deallocation off declares it nowhere.\n"
                            "void operator delete(void* block, std::size_t size) noexcept;")


def sized_release_edits(size):
    """sized-delete-mismatch's edits: a second block from operator new(128),
    released with the sized operator delete, SIZE its size argument."""
    return [(INCLUDE, INCLUDE + SIZED_DELETE_DECLARATION),
            (DELETE, DELETE + "\n    void* volatile raw = ::operator new(128);"
             "\n    ::operator delete(raw, " + str(size) + ");")]


# A fault's clean twin: why it is what it is, and its edits, or CLEAN where
# the clean program itself does all the fault does but the fault.
Twin = collections.namedtuple("Twin", "why edits")
CLEAN = None
# A fault: its id, what its edit does, its edits (each a line of main.cpp and
# its replacement) and its twin. A fault is this one record; the build, the
# kit and the documents all read it from here.
#
# Each names its weakness class, CWE (the number of the Common Weakness
# Enumeration's entry), and what its build NEEDS beyond the program's own:
# THREADS, a thread library (-pthread); VECTOR_ANNOTATIONS, a vector whose
# unused capacity an AddressSanitizer build marks as such (libc++ does by
# itself, libstdc++ only with _GLIBCXX_SANITIZE_VECTOR defined).
Fault = collections.namedtuple("Fault", "id what edits twin cwe needs", defaults=((),))
THREADS = "threads"
VECTOR_ANNOTATIONS = "vector-annotations"
# ALIGNED_NEW, C++17's aligned new and delete: a compiler whose default is
# C++14 (clang 14's) declares them only in C++17, which the CMake build
# always asks for and heapmark-check --build asks for where the command
# names no standard.
ALIGNED_NEW = "aligned-new"
NEEDS = (THREADS, VECTOR_ANNOTATIONS, ALIGNED_NEW)

FAULTS = [
    Fault("leak", "the block is never released",
          [(DELETE, "// The block is never released.")],
          Twin("the fault only leaves the release out", CLEAN),
          "CWE-401"),
    Fault("released-twice-mixed", "after `delete[]`, the same block handed to the single-object `delete` a second time",
          [(DELETE, DELETE + "\n    delete block;")],
          Twin("the fault only adds a second, bad release", CLEAN),
          "CWE-415"),
    Fault("double-free", "`delete[]` twice",
          [(DELETE, DELETE + "\n    " + DELETE)],
          Twin("the fault only adds a second release", CLEAN),
          "CWE-415"),
    Fault("mismatched-delete", "`delete` instead of `delete[]`",
          [(DELETE, "delete block;")],
          Twin("the fault only releases the same block the wrong way", CLEAN),
          "CWE-762"),
    Fault("malloc-delete", "the block from `std::malloc(128)`, released with `delete[]`",
          [(INCLUDE, INCLUDE + "\n#include <cstdlib>"),
           (NEW, "char* volatile block = static_cast<char*>(std::malloc(128));")],
          Twin("the same `std::malloc(128)`, released by the matching `std::free`: a checker that reports"
               " malloc where new[] was is not reporting the fault. It takes the address of"
               " `operator delete[]`, unused, as the fault's call links the C++ runtime, whose start-up"
               " allocates",
               [(INCLUDE, INCLUDE + "\n#include <cstdlib>\n#include <new>"),
                (NEW, "char* volatile block = static_cast<char*>(std::malloc(128));"),
                (DELETE, "std::free(block);\n    void (*volatile keeps_the_runtime)(void*) noexcept"
                         " = &::operator delete[];\n    static_cast<void>(keeps_the_runtime);")]),
          "CWE-762"),
    Fault("overflow-write", "one byte written at index 128",
          [(NEW, NEW + "\n    " + ELEMENT + "[128] = 1;")],
          Twin("the same store at the last index inside the block, 127",
               [(NEW, NEW + "\n    " + ELEMENT + "[127] = 1;")]),
          "CWE-122"),
    Fault("overflow-read", "one byte read at index 128",
          [(NEW, NEW + "\n    volatile char past_the_end = " + ELEMENT + "[128];"
            "\n    static_cast<void>(past_the_end);")],
          Twin("the same read at the last index inside the block, 127",
               [(NEW, NEW + "\n    volatile char last = " + ELEMENT + "[127];\n    static_cast<void>(last);")]),
          "CWE-126"),
    Fault("underflow-write", "one byte written at index -1",
          [(NEW, NEW + "\n    " + ELEMENT + "[-1] = 1;")],
          Twin("the same store at the first index inside the block, 0",
               [(NEW, NEW + "\n    " + ELEMENT + "[0] = 1;")]),
          "CWE-124"),
    Fault("use-after-free-read", "element 0 read after the release",
          [(DELETE, DELETE + "\n    volatile char released = " + ELEMENT + "[0];\n    static_cast<void>(released);")],
          Twin("the same read of element 0, before the release",
               [(DELETE, "volatile char still_held = " + ELEMENT + "[0];\n"
                 "    static_cast<void>(still_held);\n    " + DELETE)]),
          "CWE-416"),
    Fault("use-after-free-write", "element 0 written after the release",
          [(DELETE, DELETE + "\n    " + ELEMENT + "[0] = 1;")],
          Twin("the same store to element 0, before the release",
               [(DELETE, ELEMENT + "[0] = 1;\n    " + DELETE)]),
          "CWE-416"),
    Fault("uninitialised-read", "a branch on element 0 before anything was written to it",
          [(NEW, NEW + "\n    volatile bool branch_taken = false;\n    if (" + ELEMENT
            + "[0] != 0) {\n        branch_taken = true;\n    }")],
          Twin("the same branch on element 0, once element 0 was written",
               [(NEW, NEW + "\n    " + ELEMENT + "[0] = 1;\n    volatile bool branch_taken = false;\n"
                 "    if (" + ELEMENT + "[0] != 0) {\n        branch_taken = true;\n    }")]),
          "CWE-908"),
    Fault("no-allocation", "the `new[]`/`delete[]` pair gone",
          # Without a call of new[], the linker would leave the C++ runtime
          # out, and the fault would load fewer libraries than its twin:
          # its address is kept instead, so that what differs is the heap.
          [(NEW, "// No block is obtained; the allocation function stays linked, as in the clean program."
            "\n    void* (*volatile allocation)(decltype(sizeof 0)) = &::operator new[];"
            "\n    static_cast<void>(allocation);"),
           ("    " + DELETE + "\n", "")],
          Twin("the fault's change is the block itself", CLEAN),
          "CWE-440"),
    Fault("wrong-size", "127 bytes instead of 128",
          [(NEW, "char* volatile block = new char[127];")],
          Twin("the fault's change is the block's size", CLEAN),
          "CWE-131"),
    Fault("overflow-into-neighbour", "a second 128-byte block obtained; one byte written through the first block's"
          " pointer at the offset that lands inside the second, past any guard between them; both released",
          [(INCLUDE, INCLUDE + ADDRESS_OF),
           (NEW, NEW + "\n    char* volatile neighbour = new char[128];"
            "\n    // The distance is taken at run time, so that the store lands in the neighbour wherever the"
            "\n    // allocator put it, and between addresses, so that it goes through the block's own tag."
            "\n    const std::uintptr_t distance = address_of(neighbour) - address_of(block);"
            "\n    " + ELEMENT + "[distance] = 1;"),
           (DELETE, DELETE + "\n    delete[] neighbour;")],
          Twin("the same two blocks, and the same byte of the neighbour written, through the"
               " neighbour's own pointer",
               [(NEW, NEW + "\n    char* volatile neighbour = new char[128];"
                 "\n    static_cast<volatile char*>(neighbour)[0] = 1;"),
                (DELETE, DELETE + "\n    delete[] neighbour;")]),
          "CWE-787"),
    Fault("use-after-reuse", "after the release, 128-byte blocks obtained and released until the allocator hands the"
          " same address back, then one byte written through the stale pointer; exit 1, saying so on standard"
          " error, if the address never comes back",
          reuse_search_edits("static_cast<volatile char*>(stale)[0] = 1;"),
          Twin("the same search for the released address, and the same byte written, through the"
               " pointer the allocator handed back; exits 1 as the fault does if the address never comes back",
               reuse_search_edits("static_cast<volatile char*>(reused)[0] = 1;")),
          "CWE-416"),
    Fault("invalid-free-interior", "`delete[]` of the block's address plus 16, then the block released as usual",
          [(DELETE, "delete[] (block + 16);\n    " + DELETE)],
          Twin("the fault only adds a bad release", CLEAN),
          "CWE-761"),
    Fault("free-non-heap", "`delete[]` of a static array, after the block's own release",
          [(NEW, "static char not_from_the_free_store[128];\n    " + NEW),
           (DELETE, DELETE + "\n    char* volatile static_array = not_from_the_free_store;"
            "\n    delete[] static_array;")],
          Twin("the same static array, and its address taken the same way, without its release",
               [(NEW, "static char not_from_the_free_store[128];\n    " + NEW),
                (DELETE, DELETE + "\n    char* volatile static_array = not_from_the_free_store;"
                 "\n    static_cast<void>(static_array);")]),
          "CWE-590"),
    Fault("reachable-at-exit", "the block kept in a static pointer and never released: still reachable at exit",
          [(INCLUDE, INCLUDE + "\n\n// Holds the block until the process ends.\n"
                               "static char* volatile kept_until_exit = nullptr;"),
           (DELETE, "kept_until_exit = block;")],
          Twin("the fault only keeps the block instead of releasing it", CLEAN),
          "CWE-401"),
    Fault("memcpy-overflow", "129 bytes copied into the block with `std::memcpy`",
          [(INCLUDE, INCLUDE + "\n#include <cstring>"),
           (NEW, NEW + "\n    // Not all its bytes alike: clang turns a copy of a zeroed array into a memset."
            "\n    static const char source[129] = {1};"
            "\n    // A length known only at run time keeps the copy a call the checkers see, and reading"
            "\n    // the copy back keeps the compiler from dropping it as a store to a block released unread."
            "\n    volatile std::size_t length = sizeof source;"
            "\n    std::memcpy(block, source, length);"
            "\n    volatile char copied = " + ELEMENT + "[0];"
            "\n    static_cast<void>(copied);")],
          Twin("the same copy from the same 129-byte source, of the 128 bytes that fit",
               [(INCLUDE, INCLUDE + "\n#include <cstring>"),
                (NEW, NEW + "\n    static const char source[129] = {1};"
                 "\n    volatile std::size_t length = sizeof source - 1;"
                 "\n    std::memcpy(block, source, length);"
                 "\n    volatile char copied = " + ELEMENT + "[0];"
                 "\n    static_cast<void>(copied);")]),
          "CWE-120"),
    Fault("underflow-read", "one byte read at index -1",
          [(NEW, NEW + "\n    volatile char before_the_start = " + ELEMENT + "[-1];"
            "\n    static_cast<void>(before_the_start);")],
          Twin("the same read at the first index inside the block, 0",
               [(NEW, NEW + "\n    volatile char first = " + ELEMENT + "[0];\n    static_cast<void>(first);")]),
          "CWE-127"),
    Fault("new-free", "the `new[]` block released with `std::free`",
          [(INCLUDE, INCLUDE + "\n#include <cstdlib>"),
           (DELETE, "std::free(block);")],
          Twin("the fault only releases the block the wrong way", CLEAN),
          "CWE-762"),
    Fault("realloc-stale-read", "a block from `std::malloc(128)`, a second one obtained after it so that it cannot"
          " grow in place, grown with `std::realloc` to 4096 bytes, then one byte read through the old pointer;"
          " exit 1, saying so on standard error, if the block did not move",
          realloc_edits("before_the_move"),
          Twin("the same blocks and the same `std::realloc`, and the same byte read through the pointer it returned;"
               " exits 1 as the fault does if the block did not move",
               realloc_edits("moved")),
          "CWE-416"),
    Fault("calloc-overflow", "`std::calloc` asked for a count of 128-byte elements whose product with 128 does not"
          " fit in `size_t`; the null result checked, and the run goes on",
          calloc_edits("static_cast<std::size_t>(-1) / 64"),
          Twin("the same call, with a count that fits: 1", calloc_edits("1")),
          "CWE-680"),
    Fault("huge-allocation", "`std::malloc` asked for 4096 bytes less than `SIZE_MAX`; the null result checked, and"
          " the run goes on",
          malloc_size_edits("static_cast<std::size_t>(-1) - 4095"),
          Twin("the same call, asking for 128 bytes", malloc_size_edits("128")),
          "CWE-789"),
    Fault("thread-use-after-free", "the block released by a second thread, which is joined, then element 0 read in"
          " the first",
          [(INCLUDE, INCLUDE + "\n#include <thread>"),
           (DELETE, RELEASED_BY_A_THREAD + "\n    volatile char released = " + ELEMENT + "[0];"
            "\n    static_cast<void>(released);")],
          Twin("the same read of element 0, before the second thread releases the block",
               [(INCLUDE, INCLUDE + "\n#include <thread>"),
                (DELETE, "volatile char still_held = " + ELEMENT + "[0];\n    static_cast<void>(still_held);\n    "
                 + RELEASED_BY_A_THREAD)]),
          "CWE-416", (THREADS,)),
    Fault("thread-leak", "a second thread obtains a 128-byte block and ends without releasing it",
          thread_block_edits("static_cast<void>(kept);"),
          Twin("the thread releases its block", thread_block_edits("delete[] kept;")),
          "CWE-401", (THREADS,)),
    Fault("container-overflow", "a `std::vector<char>` of capacity 128 and size 64; one byte read at index 100"
          " through `data()`, past the size, inside the capacity",
          vector_edits(100),
          Twin("the same vector, and the same read at the last index inside its size, 63", vector_edits(63)),
          "CWE-125", (VECTOR_ANNOTATIONS,)),
    Fault("aligned-delete-mismatch", "the block from `new (std::align_val_t(64)) char[128]`, released with plain"
          " `delete[]`",
          [(INCLUDE, INCLUDE + "\n#include <new>"), (NEW, ALIGNED_NEW_LINE)],
          Twin("the same block, released with the matching aligned `operator delete[]`",
               [(INCLUDE, INCLUDE + "\n#include <new>"), (NEW, ALIGNED_NEW_LINE),
                (DELETE, "::operator delete[](block, std::align_val_t(64));")]),
          "CWE-762", (ALIGNED_NEW,)),
    Fault("sized-delete-mismatch", "a second block from `::operator new(128)`, released with"
          " `::operator delete(block, 64)`: a size it was not obtained with",
          sized_release_edits(64),
          Twin("the same release, with the size it was obtained with, 128", sized_release_edits(128)),
          "CWE-762"),
]

IDS = [fault.id for fault in FAULTS]
BY_ID = {fault.id: fault for fault in FAULTS}
if len(BY_ID) != len(FAULTS):
    raise SystemExit("kit/faults.py: two faults share an id")

TWIN_IDS = [fault.id for fault in FAULTS if fault.twin.edits is not CLEAN]


def build_flags(fault_id, argv):
    """What the build of a fault (and of its twin) adds to the compile
    command ARGV: -pthread for a thread; for a vector in an AddressSanitizer
    build with libstdc++, the macro that has it mark its unused capacity
    (libc++ marks it by itself); C++17 for aligned new, where ARGV names no
    standard."""
    needs = BY_ID[fault_id].needs
    flags = []
    if THREADS in needs:
        flags.append("-pthread")
    sanitizers = ",".join(arg.split("=", 1)[1] for arg in argv if arg.startswith("-fsanitize="))
    if (VECTOR_ANNOTATIONS in needs and "address" in sanitizers.split(",")
            and "-stdlib=libc++" not in argv):
        flags.append("-D_GLIBCXX_SANITIZE_VECTOR=1")
    if ALIGNED_NEW in needs and not any(arg.startswith(("-std=", "--std=")) for arg in argv):
        flags.append("-std=c++17")
    return flags


def twin_of(fault_id):
    """The edits of the fault's clean twin, or None where its twin is the
    clean program itself."""
    return BY_ID[fault_id].twin.edits


# The probes. Their argument is parsed before anything is printed, so that a
# malformed one leaves standard output empty.
USAGE_STATUS = 64
PROBE_LIMIT = 1073741824
PROBES = ["write", "read", "reuse", "depth"]
MAIN = "int main(int /*argc*/, char* /*argv*/[], char* /*envp*/[])"
BEGIN = 'std::printf("begin app1");'
PROBE_MAIN = "// A probe does read its one argument.\nint main(int argc, char* argv[], char* /*envp*/[])"
PROBE_PARSING = INCLUDE + r"""
#include <cstddef>
#include <cstring>

// The largest N a probe takes: far past any guard around a block, far from
// overflowing an offset.
static const long long probe_limit = PROBE_LIMIT_VALUE;

// N of an argument PREFIX followed by N, N decimal digits only and at most
// probe_limit; -1 if the argument is not that.
static long long probe_number(const char* argument, const char* prefix)
{
    const std::size_t prefix_length = std::strlen(prefix);
    if (std::strncmp(argument, prefix, prefix_length) != 0 || argument[prefix_length] == '\0') {
        return -1;
    }
    long long number = 0;
    for (const char* digit = argument + prefix_length; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9') {
            return -1;
        }
        number = number * 10 + (*digit - '0');
        if (number > probe_limit) {
            return -1;
        }
    }
    return number;
}"""
OFFSET_PARSING = PROBE_PARSING + r"""

// The byte's index from the start of a block of block_size bytes, from
// start+N, start-N, end+N or end-N; false if the argument is none of them.
static bool probe_offset(const char* argument, long long block_size, std::ptrdiff_t& index)
{
    const struct {
        const char* prefix;
        long long base;
        long long sign;
    } forms[] = {{"start+", 0, 1}, {"start-", 0, -1}, {"end+", block_size, 1}, {"end-", block_size, -1}};
    for (const auto& form : forms) {
        const long long number = probe_number(argument, form.prefix);
        if (number >= 0) {
            index = static_cast<std::ptrdiff_t>(form.base + form.sign * number);
            return true;
        }
    }
    return false;
}"""
# What a probe says of an argument it cannot take, a printf format of one
# long long, probe_limit.
OFFSET_USAGE = ("heapmark: probe NAME takes one argument, start+N, start-N, end+N or end-N (N decimal, at most"
                " %lld), and the block's size in bytes (1 to the same; 128 without it)")
REUSE_USAGE = ("heapmark: probe reuse takes one argument, N: the blocks obtained and released before the read"
               " (decimal, at most %lld), and the blocks' size in bytes (1 to the same; 128 without it)")
# The block's size: the probe's optional last argument, the program's own 128
# bytes without it; below 1 where the argument is not a size.
SIZE_PARSING = (r"""const long long block_size = argc == SIZED_ARGC ? probe_number(argv[SIZED_ARGC - 1], "") : 128;
    """)
SIZED_NEW = "char* volatile block = new char[static_cast<std::size_t>(block_size)];"
OFFSET_BEGIN = (SIZE_PARSING.replace("SIZED_ARGC", "3") + r"""std::ptrdiff_t index = 0;
    if ((argc != 2 && argc != 3) || block_size < 1 || !probe_offset(argv[1], block_size, index)) {
        std::fprintf(stderr, """ + c_string(OFFSET_USAGE + "\n") + r""", probe_limit);
        return USAGE_STATUS_VALUE;
    }
    """ + BEGIN)
REUSE_BEGIN = (SIZE_PARSING.replace("SIZED_ARGC", "3") + r"""const long long allocations = argc == 2 || argc == 3
        ? probe_number(argv[1], "") : -1;
    if (allocations < 0 || block_size < 1) {
        std::fprintf(stderr, """ + c_string(REUSE_USAGE + "\n") + r""", probe_limit);
        return USAGE_STATUS_VALUE;
    }
    """ + BEGIN)
# Every line a program built here prints on standard error of its own, as it
# prints it: the judge tells the program's words from the C library's and the
# checker's by these (a C library assertion begins with the program's name too).
PROGRAM_SAYS = tuple([REUSE_GAVE_UP, REALLOC_IN_PLACE, REALLOC_FAILED, REUSE_USAGE.replace("%lld", str(PROBE_LIMIT))]
                     + [OFFSET_USAGE.replace("NAME", name).replace("%lld", str(PROBE_LIMIT))
                        for name in PROBES if name != "reuse"])
REUSE_ALLOCATIONS = (DELETE + r"""
    for (long long allocation = 0; allocation < allocations; ++allocation) {
        char* volatile other = new char[static_cast<std::size_t>(block_size)];
        delete[] other;
    }""")
DEPTH_BEGIN = (SIZE_PARSING.replace("SIZED_ARGC", "5") + r"""const bool three = argc == 4 || argc == 5;
    const bool writes = three && std::strcmp(argv[1], "write") == 0;
    const long long release_limit = three ? probe_number(argv[2], "") : -1;
    const char* const depth_file = three ? argv[3] : "";
    if (!(writes || (three && std::strcmp(argv[1], "read") == 0)) || release_limit < 0 || depth_file[0] == '\0'
        || std::strpbrk(depth_file, "/\\") != nullptr || block_size < 1) {
        std::fprintf(stderr, "heapmark: probe depth takes three arguments: read or write, L (the most same-size"
                     " releases to wait for the released address, decimal, at most %lld) and the name of the file"
                     " to write their count to, in the working directory; and the blocks' size in bytes (1 to"
                     " the same; 128 without it)\n", probe_limit);
        return USAGE_STATUS_VALUE;
    }
    """ + BEGIN)


def depth_search(through):
    """The depth probe's release and search; the access goes THROUGH the
    stale pointer (the probe) or the one the allocator handed back (its
    twin). The count goes to a file of the run's own, written before the
    access, which a checker may end the run at: neither the checker's words
    nor the program's output can be taken for it."""
    return ("// Volatile, as the pointer handed back is: reading either costs the same.\n    char* const volatile stale"
            " = block;\n    " + DELETE + r"""
    // Same-size blocks obtained and released until the allocator hands the
    // released address back; where it tags its pointers, under another tag
    // than the stale pointer's, as a block handed out again gets one.
    const bool stale_is_tagged = address_of(stale) != reinterpret_cast<std::uintptr_t>(stale);
    char* volatile reused = nullptr;
    long long releases = 0;
    for (;; ++releases) {
        reused = new char[static_cast<std::size_t>(block_size)];
        if (address_of(reused) == address_of(stale) && (reused != stale || !stale_is_tagged)) {
            break;
        }
        delete[] reused;
        reused = nullptr;
        if (releases == release_limit) {
            break;
        }
    }
    std::FILE* const count = std::fopen(depth_file, "w");
    if (count == nullptr) {
        std::fprintf(stderr, "heapmark: probe depth cannot write %s\n", depth_file);
        return 1;
    }
    // The releases before the address came back, or >L: it did not within L.
    const bool written = reused != nullptr ? std::fprintf(count, "%lld\n", releases) > 0
                                           : std::fprintf(count, ">%lld\n", release_limit) > 0;
    if (std::fclose(count) != 0 || !written) {
        std::fprintf(stderr, "heapmark: probe depth cannot write %s\n", depth_file);
        return 1;
    }
    if (reused != nullptr) {
        // Through a volatile copy in the probe and its twin alike, so that a
        // checker that counts instructions counts the same for both.
        char* volatile through = THROUGH;
        if (writes) {
            static_cast<volatile char*>(through)[0] = 1;
        } else {
            volatile char byte = static_cast<volatile char*>(through)[0];
            static_cast<void>(byte);
        }
        delete[] reused;
    }""".replace("THROUGH", through))


# The twin's access, for any offset: the nearest byte inside the block.
INSIDE = ("const std::ptrdiff_t inside = index < 0 ? 0 : index > block_size - 1 ? static_cast<std::ptrdiff_t>("
          "block_size - 1) : index;")


def probe_edits(name, twin):
    if name == "depth":
        return [(MAIN, PROBE_MAIN), (INCLUDE, PROBE_PARSING + ADDRESS_OF), (BEGIN, DEPTH_BEGIN), (NEW, SIZED_NEW),
                (DELETE, depth_search("reused" if twin else "stale"))]
    if name == "reuse":
        return [(MAIN, PROBE_MAIN),
                (INCLUDE, PROBE_PARSING), (BEGIN, REUSE_BEGIN), (NEW, SIZED_NEW),
                (DELETE, REUSE_ALLOCATIONS + ("" if twin else "\n    volatile char released = " + ELEMENT
                                              + "[0];\n    static_cast<void>(released);"))]
    where = "inside" if twin else "index"
    access = (ELEMENT + "[" + where + "] = 1;") if name == "write" else (
        "volatile char byte = " + ELEMENT + "[" + where + "];\n    static_cast<void>(byte);")
    return [(MAIN, PROBE_MAIN),
            (INCLUDE, OFFSET_PARSING), (BEGIN, OFFSET_BEGIN.replace("NAME", name)),
            (NEW, SIZED_NEW + ("\n    " + INSIDE if twin else "") + "\n    " + access)]


# The neutral control: the clean program's heap operations, in the same
# order, and before them work that moves what a checker counts of the whole
# process. Nothing of it may touch the heap: no stream opened, nothing
# printed, no thread started.
NEUTRAL_EDITS = [
    (INCLUDE, INCLUDE + r"""
#include <chrono>
#include <cstddef>
#include <thread>

// Memory that is neither the heap's nor the stack's: a mebibyte, each page touched.
static volatile char away_from_the_heap[1048576];

// Work that a checker of the whole process counts and a heap checker has no
// reason to: instructions, pages touched off the heap, a pause and the
// system calls it takes.
static void work_off_the_heap()
{
    volatile char on_the_stack[65536];
    for (std::size_t offset = 0; offset < sizeof on_the_stack; offset += 512) {
        on_the_stack[offset] = 1;
    }
    for (std::size_t offset = 0; offset < sizeof away_from_the_heap; offset += 512) {
        away_from_the_heap[offset] = 1;
    }
    volatile unsigned long sum = 0;
    for (unsigned long step = 0; step < 300000; ++step) {
        sum = sum + step;
    }
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}"""),
    (BEGIN, BEGIN + "\n    work_off_the_heap();"),
]


def neutral_source(source):
    """The text of the neutral control."""
    return "// Built by the tests from src/main.cpp: the neutral control, busier off the heap.\n{}".format(
        edited(source, "the neutral control", NEUTRAL_EDITS))


def edited(source, what, edits):
    for line, replacement in edits:
        if source.count(line) != 1:
            raise SystemExit("{}: its edit no longer applies: src/main.cpp does not hold the line `{}`"
                             " exactly once".format(what, line.strip()))
        source = source.replace(line, replacement)
    return source


def faulty_source(source, fault_id):
    """The text of the fault FAULT_ID."""
    return "// Built by the tests from src/main.cpp with one fault: {}.\n{}".format(
        fault_id, edited(source, "fault `{}`".format(fault_id), BY_ID[fault_id].edits))


def twin_source(source, fault_id):
    """The text of the fault's own twin; the fault must have one (TWIN_IDS)."""
    return "// Built by the tests from src/main.cpp: the clean twin of the fault {}.\n{}".format(
        fault_id, edited(source, "the twin of fault `{}`".format(fault_id), twin_of(fault_id)))


def probe_source(source, name, twin=False):
    """The text of the probe NAME (one of PROBES), or of its clean twin."""
    text = edited(source, "probe `{}`{}".format(name, "'s twin" if twin else ""), probe_edits(name, twin))
    text = text.replace("PROBE_LIMIT_VALUE", str(PROBE_LIMIT)).replace("USAGE_STATUS_VALUE", str(USAGE_STATUS))
    return "// Built by the tests from src/main.cpp: {} {}.\n{}".format(
        "the clean twin of the probe" if twin else "the probe", name, text)


def write_if_changed(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def generate(source_path, out_dir):
    source = pathlib.Path(source_path).read_text()
    out = pathlib.Path(out_dir)
    for fault in FAULTS:
        write_if_changed(out / (fault.id + ".cpp"), faulty_source(source, fault.id))
        print("fault", fault.id)
        for need in fault.needs:
            print("needs", fault.id, need)
    for fault_id in TWIN_IDS:
        write_if_changed(out / "twins" / (fault_id + ".cpp"), twin_source(source, fault_id))
        print("twin", fault_id)
    for name in PROBES:
        write_if_changed(out / "probes" / (name + ".cpp"), probe_source(source, name))
        write_if_changed(out / "probe-twins" / (name + ".cpp"), probe_source(source, name, twin=True))
        print("probe", name)
    write_if_changed(out / "neutral.cpp", neutral_source(source))
    print("neutral")


def main(argv):
    if len(argv) == 4 and argv[1] == "generate":
        generate(argv[2], argv[3])
        return 0
    if len(argv) == 2 and argv[1] == "list":
        for fault in FAULTS:
            # One line each: the first word is the id, for scripts.
            print("{:23} {}; twin: {} ({})".format(
                fault.id, fault.what, "the clean program" if fault.twin.edits is CLEAN else "its own", fault.twin.why))
        return 0
    if len(argv) == 2 and argv[1] in ("twins", "probes"):
        print("\n".join(TWIN_IDS if argv[1] == "twins" else PROBES))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
