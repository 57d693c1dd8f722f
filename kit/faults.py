#!/usr/bin/env python3
"""The program's own faults, built on purpose, so that each checker case can
show that its checker looks: a checker that looked at nothing is clean too.

Each fault is src/main.cpp with one named edit. The edits replace lines of
the program as it stands, so the faults follow the program; an edit whose
line is gone is an error that names the fault. Nothing faulty is installed.

Every access to the block goes through a volatile lvalue: g++ -O2 and -O3
remove a plain store into a block that is released unread as a dead store,
sanitizer builds included, and the built fault would then hold no fault. A
byte read goes into a volatile local too: valgrind drops a load whose value
is never used, and would then not see the read at all. The
memcheck and AddressSanitizer cases declare every access fault caught, so a
build whose access was optimised away fails there.

  faults.py generate SOURCE OUTDIR   write OUTDIR/<id>.cpp for each fault
                                     (only where it changed); print the ids
  faults.py list                     print each id with what its edit does
"""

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

# id, what the edit does, and the edit: (line of main.cpp, its replacement).
FAULTS = [
    ("leak", "the block is never released",
     [(DELETE, "// The block is never released.")]),
    ("released-twice-mixed", "after `delete[]`, the same block handed to the single-object `delete` a second time",
     [(DELETE, DELETE + "\n    delete block;")]),
    ("double-free", "`delete[]` twice",
     [(DELETE, DELETE + "\n    " + DELETE)]),
    ("mismatched-delete", "`delete` instead of `delete[]`",
     [(DELETE, "delete block;")]),
    ("malloc-delete", "the block from `std::malloc(128)`, released with `delete[]`",
     [(INCLUDE, INCLUDE + "\n#include <cstdlib>"),
      (NEW, "char* volatile block = static_cast<char*>(std::malloc(128));")]),
    ("overflow-write", "one byte written at index 128",
     [(NEW, NEW + "\n    " + ELEMENT + "[128] = 1;")]),
    ("overflow-read", "one byte read at index 128",
     [(NEW, NEW + "\n    volatile char past_the_end = " + ELEMENT + "[128];\n    static_cast<void>(past_the_end);")]),
    ("underflow-write", "one byte written at index -1",
     [(NEW, NEW + "\n    " + ELEMENT + "[-1] = 1;")]),
    ("use-after-free-read", "element 0 read after the release",
     [(DELETE, DELETE + "\n    volatile char released = " + ELEMENT + "[0];\n    static_cast<void>(released);")]),
    ("use-after-free-write", "element 0 written after the release",
     [(DELETE, DELETE + "\n    " + ELEMENT + "[0] = 1;")]),
    ("uninitialised-read", "a branch on element 0 before anything was written to it",
     [(NEW, NEW + "\n    volatile bool branch_taken = false;\n    if (" + ELEMENT
       + "[0] != 0) {\n        branch_taken = true;\n    }")]),
    ("no-allocation", "the `new[]`/`delete[]` pair gone",
     [(NEW, "// No block is obtained."), ("    " + DELETE + "\n", "")]),
    ("wrong-size", "127 bytes instead of 128",
     [(NEW, "char* volatile block = new char[127];")]),
    ("overflow-into-neighbour", "a second 128-byte block obtained; one byte written through the first block's"
     " pointer at the offset that lands inside the second, past any guard between them; both released",
     [(INCLUDE, INCLUDE + ADDRESS_OF),
      (NEW, NEW + "\n    char* volatile neighbour = new char[128];"
       "\n    // The distance is taken at run time, so that the store lands in the neighbour wherever the"
       "\n    // allocator put it, and between addresses, so that it goes through the block's own tag."
       "\n    const std::uintptr_t distance = address_of(neighbour) - address_of(block);"
       "\n    " + ELEMENT + "[distance] = 1;"),
      (DELETE, DELETE + "\n    delete[] neighbour;")]),
    ("use-after-reuse", "after the release, 128-byte blocks obtained and released until the allocator hands the"
     " same address back, then one byte written through the stale pointer; exit 1, saying so on standard"
     " error, if the address never comes back",
     [(INCLUDE, INCLUDE + ADDRESS_OF),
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
       "\n        std::fprintf(stderr, \"heapmark: the released block's address did not come back in " + str(REUSE_ATTEMPTS) + " allocations\\n\");"
       "\n        return 1;"
       "\n    }"
       "\n    static_cast<volatile char*>(stale)[0] = 1;"
       "\n    delete[] reused;")]),
    ("invalid-free-interior", "`delete[]` of the block's address plus 16, then the block released as usual",
     [(DELETE, "delete[] (block + 16);\n    " + DELETE)]),
    ("free-non-heap", "`delete[]` of a static array, after the block's own release",
     [(NEW, "static char not_from_the_free_store[128];\n    " + NEW),
      (DELETE, DELETE + "\n    char* volatile static_array = not_from_the_free_store;\n    delete[] static_array;")]),
    ("reachable-at-exit", "the block kept in a static pointer and never released: still reachable at exit",
     [(INCLUDE, INCLUDE + "\n\n// Holds the block until the process ends.\nstatic char* volatile kept_until_exit = nullptr;"),
      (DELETE, "kept_until_exit = block;")]),
    ("memcpy-overflow", "129 bytes copied into the block with `std::memcpy`",
     [(INCLUDE, INCLUDE + "\n#include <cstring>"),
      (NEW, NEW + "\n    // Not all its bytes alike: clang turns a copy of a zeroed array into a memset."
       "\n    static const char source[129] = {1};"
       "\n    // A length known only at run time keeps the copy a call the checkers see, and reading"
       "\n    // the copy back keeps the compiler from dropping it as a store to a block released unread."
       "\n    volatile std::size_t length = sizeof source;"
       "\n    std::memcpy(block, source, length);"
       "\n    volatile char copied = " + ELEMENT + "[0];"
       "\n    static_cast<void>(copied);")]),
]

IDS = [fault_id for fault_id, _, _ in FAULTS]


def faulty_source(source, fault_id, edits):
    for line, replacement in edits:
        if source.count(line) != 1:
            raise SystemExit("fault `{}`: its edit no longer applies: src/main.cpp does not hold the line `{}`"
                             " exactly once".format(fault_id, line.strip()))
        source = source.replace(line, replacement)
    return "// Built by the tests from src/main.cpp with one fault: {}.\n{}".format(fault_id, source)


def generate(source_path, out_dir):
    source = pathlib.Path(source_path).read_text()
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    for fault_id, _, edits in FAULTS:
        text = faulty_source(source, fault_id, edits)
        path = out / (fault_id + ".cpp")
        if not path.exists() or path.read_text() != text:
            path.write_text(text)
        print(fault_id)


def main(argv):
    if len(argv) == 4 and argv[1] == "generate":
        generate(argv[2], argv[3])
        return 0
    if len(argv) == 2 and argv[1] == "list":
        for fault_id, what, _ in FAULTS:
            print("{:22} {}".format(fault_id, what))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
