// What can be shown of a Windows build run under wine, where neither the
// preloaded probe nor the host's checkers reach: wine's own trace of its
// heap functions, the out-of-memory path through a program whose operator
// new[] refuses the block, the DLLs the program imports, and a broken pipe.

#include "child.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace heapmark {
namespace {

// One line of a trace with WINEDEBUG=+pid: "<process>:<thread>:<class>:...".
struct TraceLine {
    std::string process;
    std::string thread;
    std::string text; // after the thread id
};

std::vector<TraceLine> trace_lines(const std::string& trace)
{
    static const std::regex prefix("^([0-9a-f]{4,}):([0-9a-f]{4,}):(.*)$");
    std::vector<TraceLine> lines;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_match(line, match, prefix)) {
            lines.push_back({match[1], match[2], match[3]});
        }
    }
    return lines;
}

// The heap functions' own lines, as wine 8 writes them.
struct HeapCall {
    bool allocation = false;
    std::string heap;
    std::string size; // allocations
    std::string ptr;  // what an allocation returned, or what a free was given
    std::string result;
    std::string text;
};

std::vector<HeapCall> heap_calls(const std::vector<TraceLine>& lines)
{
    static const std::regex allocate(
        R"(^trace:heap:RtlAllocateHeap handle ([0-9A-Fa-f]+), flags [^,]*, size (0x[0-9a-f]+), return ([0-9A-Fa-f]+))");
    static const std::regex release(
        R"(^trace:heap:RtlFreeHeap handle ([0-9A-Fa-f]+), flags [^,]*, ptr ([0-9A-Fa-f]+), return ([0-9]+))");
    std::vector<HeapCall> calls;
    for (const TraceLine& line : lines) {
        std::smatch match;
        if (std::regex_search(line.text, match, allocate)) {
            calls.push_back({true, match[1], match[2], match[3], "", line.text});
        } else if (std::regex_search(line.text, match, release)) {
            calls.push_back({false, match[1], "", match[2], match[3], line.text});
        }
    }
    return calls;
}

std::string join(const std::vector<TraceLine>& lines)
{
    std::string text;
    for (const TraceLine& line : lines) {
        text += "  " + line.process + ":" + line.thread + ":" + line.text + "\n";
    }
    return text;
}

// The wine server also runs wine's own processes (services, devices), whose
// lines share the trace. The program's own thread is the one that loaded the
// program's executable.
std::vector<TraceLine> program_thread(const std::vector<TraceLine>& lines, std::string& process)
{
    const std::string image = "\\\\" + std::filesystem::path(kProgram).filename().string() + "\"";
    std::string thread;
    for (const TraceLine& line : lines) {
        if (line.text.rfind("trace:loaddll:", 0) == 0 && line.text.find(image) != std::string::npos) {
            process = line.process;
            thread = line.thread;
            break;
        }
    }
    std::vector<TraceLine> own;
    for (const TraceLine& line : lines) {
        if (line.process == process && line.thread == thread) {
            own.push_back(line);
        }
    }
    return own;
}

// malloc, and so operator new[], allocates from a heap of the C runtime's own,
// which msvcrt.dll creates as it starts: the first heap created after that
// DLL is loaded. wine itself allocates from the process heap in the same
// thread, blocks of 0x80 bytes among them (how many depends on the length of
// the program's path), so only the C runtime's heap is the program's.
std::string c_runtime_heap(const std::vector<TraceLine>& own)
{
    static const std::regex allocation(R"(^trace:heap:RtlAllocateHeap handle ([0-9A-Fa-f]+),)");
    std::set<std::string> earlier_heaps; // in use before the new heap exists
    bool loaded = false;
    bool created = false;
    for (const TraceLine& line : own) {
        std::smatch match;
        const bool allocates = std::regex_search(line.text, match, allocation);
        if (!loaded) {
            loaded = line.text.rfind("trace:loaddll:", 0) == 0 && line.text.find("\\msvcrt.dll\"") != std::string::npos;
        } else if (!created) {
            created = line.text.rfind("trace:heap:RtlCreateHeap ", 0) == 0;
        } else if (allocates && earlier_heaps.count(match[1]) == 0) {
            return match[1];
        }
        if (allocates && !created) {
            earlier_heaps.insert(match[1]);
        }
    }
    return {};
}

TEST(WindowsRun, WineHeapTraceShowsOneBlockOf0x80BytesFreedRightAfterItsAllocation)
{
    Options options;
    options.extra_env = {"WINEDEBUG=+pid,+loaddll,+heap"};
    const Result result = run(options);
    // The status and the standard error without wine's trace lines.
    Result reported = result;
    reported.err.clear();
    std::istringstream err(result.err);
    for (std::string line; std::getline(err, line);) {
        if (line.find(":trace:") == std::string::npos) {
            reported.err += line + "\n";
        }
    }
    ASSERT_TRUE(exited_with(result, 0)) << describe(reported);
    EXPECT_EQ(result.out, kExpectedOutput);

    const std::vector<TraceLine> lines = trace_lines(result.err);
    std::string process;
    const std::vector<TraceLine> own = program_thread(lines, process);
    ASSERT_FALSE(own.empty()) << "no thread loaded " << kProgram << "; trace:\n" << result.err;

    // With +heap, wine checks every block it frees and reports damage, a
    // bad pointer or a second free as an err: line of the process.
    for (const TraceLine& line : lines) {
        EXPECT_FALSE(line.process == process && line.text.rfind("err:", 0) == 0)
            << line.process << ":" << line.thread << ":" << line.text;
    }

    // new char[128] reaches the C library's heap as one 0x80-byte request,
    // and delete[] hands it back at once: nothing runs between the two.
    const std::string heap = c_runtime_heap(own);
    ASSERT_FALSE(heap.empty()) << "no heap created after msvcrt.dll was loaded; the program's thread:\n" << join(own);
    std::vector<HeapCall> calls;
    for (const HeapCall& call : heap_calls(own)) {
        if (call.heap == heap) {
            calls.push_back(call);
        }
    }
    std::vector<std::size_t> blocks;
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
        const HeapCall& next = calls[i + 1];
        if (calls[i].allocation && calls[i].size == "0x80" && !next.allocation && next.ptr == calls[i].ptr) {
            blocks.push_back(i);
        }
    }
    ASSERT_EQ(blocks.size(), 1U) << "blocks of 0x80 bytes freed right after their allocation on the C runtime's "
                                    "heap "
                                 << heap << "; the program's thread:\n"
                                 << join(own);
    const HeapCall& block = calls[blocks.front()];
    const HeapCall& freed = calls[blocks.front() + 1];
    EXPECT_EQ(freed.heap, block.heap) << freed.text;
    EXPECT_EQ(freed.result, "1") << freed.text;

    // The program's heap sees no other request of that size (a second new[]),
    // and the block is not freed again unless the heap has handed it out anew.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const HeapCall& call = calls[i];
        if (i != blocks.front() && call.allocation && call.heap == block.heap) {
            EXPECT_NE(call.size, "0x80") << "another 0x80-byte request to the program's heap: " << call.text;
        }
    }
    for (std::size_t i = blocks.front() + 2; i < calls.size(); ++i) {
        if (calls[i].ptr == block.ptr) {
            EXPECT_TRUE(calls[i].allocation) << "block freed again: " << calls[i].text;
            break;
        }
    }
}

TEST(WindowsRun, OutOfMemoryEndsWithExitCode3WithoutTheSecondMarker)
{
    Options options;
    options.wrapper = kRunPrefix;
    options.wrapper.push_back(kFailingNew);
    options.run_program = false;
    const Result result = run(options);

    // std::terminate ends a Windows program through abort(): exit code 3.
    EXPECT_TRUE(exited_with(result, 3)) << describe(result);
    EXPECT_NE(result.err.find("std::bad_alloc"), std::string::npos) << result.err;
    // abort() may or may not flush standard output first: the first marker
    // may be there, the second never is.
    EXPECT_TRUE(result.out.empty() || result.out == kFirstMarker) << describe(result);
}

TEST(WindowsRun, BrokenPipeIsAnotherFailedWrite)
{
    Options options;
    options.out = Stdout::BrokenPipe;
    const Result result = run(options);
    EXPECT_TRUE(exited_with(result, 0)) << describe(result);
    EXPECT_EQ(result.err, "");
}

// The DLLs the program imports, as the mingw-w64 binutils read them from the
// executable; the Windows loader brings in no others on the program's behalf.
// A static-runtime build carries its C++ runtime inside.
TEST(WindowsImports, OnlyTheSystemDllsWhenTheRuntimeIsStatic)
{
    Options options;
    options.wrapper = {kMingwObjdump, "-p", kProgram};
    options.run_program = false;
    const Result result = run(options);
    ASSERT_TRUE(exited_with(result, 0)) << describe(result);

    static const std::regex dll(R"(DLL Name: (\S+))");
    std::set<std::string> imports;
    for (std::sregex_iterator match(result.out.begin(), result.out.end(), dll), end; match != end; ++match) {
        imports.insert((*match)[1]);
    }
    if (kStaticRuntime) {
        EXPECT_EQ(imports, (std::set<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
    } else {
        EXPECT_EQ(imports.count("libstdc++-6.dll"), 1U) << result.out;
    }
}

} // namespace
} // namespace heapmark
