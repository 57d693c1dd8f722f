// What can be shown of a Windows build run under wine, where neither the
// preloaded probe nor the host's checkers reach: wine's own traces of the
// program's calls into the C runtime, of its heap functions and of its file
// writes, the out-of-memory path through a program whose operator new[]
// refuses the block, the DLLs the program imports, and a broken pipe.

#include "child.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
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
    std::size_t line = 0; // in the lines it was read from
};

std::vector<HeapCall> heap_calls(const std::vector<TraceLine>& lines)
{
    static const std::regex allocate(
        R"(^trace:heap:RtlAllocateHeap handle ([0-9A-Fa-f]+), flags [^,]*, size (0x[0-9a-f]+), return ([0-9A-Fa-f]+))");
    static const std::regex release(
        R"(^trace:heap:RtlFreeHeap handle ([0-9A-Fa-f]+), flags [^,]*, ptr ([0-9A-Fa-f]+), return ([0-9]+))");
    std::vector<HeapCall> calls;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& text = lines[i].text;
        std::smatch match;
        if (std::regex_search(text, match, allocate)) {
            calls.push_back({true, match[1], match[2], match[3], "", text, i});
        } else if (std::regex_search(text, match, release)) {
            calls.push_back({false, match[1], "", match[2], match[3], text, i});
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

// One run of the program with wine tracing the program's calls into the C
// runtime (+relay, restricted to msvcrt.dll in the test's wine prefix, see
// wine_prefix.cmake), the heap functions beneath them (+heap), the file
// writes (+file) and the C runtime's start-up (+msvcrt), each line with its
// process and thread (+pid), the DLLs as they load (+loaddll).
struct TracedRun {
    Result result;
    Result reported; // the status and standard error without wine's trace
    std::vector<TraceLine> lines;
    std::string process;
    std::vector<TraceLine> own; // the program's thread
};

TracedRun traced_run(Stdout out = Stdout::Pipe)
{
    TracedRun traced;
    Options options;
    options.out = out;
    options.extra_env = {"WINEDEBUG=+pid,+loaddll,+relay,+heap,+file,+msvcrt"};
    traced.result = run(options);
    traced.lines = trace_lines(traced.result.err);
    traced.own = program_thread(traced.lines, traced.process);
    traced.reported = traced.result;
    traced.reported.err.clear();
    static const std::regex trace_prefix("^[0-9a-f]{4,}:[0-9a-f]{4,}:");
    std::istringstream err(traced.result.err);
    for (std::string line; std::getline(err, line);) {
        if (!std::regex_search(line, trace_prefix)) {
            traced.reported.err += line + "\n";
        }
    }
    return traced;
}

std::uint64_t hex(const std::string& text)
{
    return std::stoull(text, nullptr, 16);
}

std::string hex_text(std::uint64_t value)
{
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

// A call into msvcrt.dll as +relay shows it: "Call msvcrt.<name>(<args>)
// ret=<caller>" when it starts, "Ret  msvcrt.<name>() retval=<rax>
// ret=<caller>" when it returns.
struct CrtCall {
    std::string name;
    std::vector<std::string> args; // as wine prints them; split at commas
    std::string value;             // what it returned, as wine prints it
    std::size_t call = 0;          // the line of its start in the thread
    std::size_t ret = 0;           // and of its return; 0 if it never returned
};

std::vector<CrtCall> crt_calls(const std::vector<TraceLine>& own)
{
    static const std::regex call(R"(^Call msvcrt\.(\w+)\((.*)\) ret=[0-9a-f]+$)");
    static const std::regex ret(R"(^Ret  msvcrt\.(\w+)\(\) retval=([0-9a-f]+) ret=[0-9a-f]+$)");
    std::vector<CrtCall> calls;
    std::vector<std::size_t> open; // calls not returned yet, the innermost last
    for (std::size_t i = 0; i < own.size(); ++i) {
        std::smatch match;
        if (std::regex_match(own[i].text, match, call)) {
            CrtCall started;
            started.name = match[1];
            std::istringstream args(match[2]);
            for (std::string arg; std::getline(args, arg, ',');) {
                started.args.push_back(arg);
            }
            started.call = i;
            open.push_back(calls.size());
            calls.push_back(started);
        } else if (std::regex_match(own[i].text, match, ret) && !open.empty() && calls[open.back()].name == match[1]) {
            calls[open.back()].value = match[2];
            calls[open.back()].ret = i;
            open.pop_back();
        }
    }
    return calls;
}

std::string join(const std::vector<CrtCall>& calls, const std::vector<TraceLine>& own)
{
    std::string text;
    for (const CrtCall& call : calls) {
        text += "  " + own[call.call].text + (call.ret != 0 ? " -> " + call.value : "") + "\n";
    }
    return text;
}

// stdout as the program names it to the C runtime: &__iob_func()[1], the
// second of msvcrt's 48-byte FILE objects on x64.
std::uint64_t stdout_stream(const std::vector<CrtCall>& calls)
{
    constexpr std::uint64_t kFileSize = 0x30;
    for (const CrtCall& call : calls) {
        if (call.name == "__iob_func" && call.ret != 0) {
            return hex(call.value) + kFileSize;
        }
    }
    return 0;
}

// The characters the program hands to stdout's stream: mingw-w64's printf
// formats the text itself and gives it to msvcrt.dll one fputc() at a time.
struct Handed {
    std::string text;
    std::vector<const CrtCall*> calls; // the fputc() of each character
};

Handed handed_to_stdout(const std::vector<CrtCall>& calls)
{
    Handed handed;
    const std::uint64_t stream = stdout_stream(calls);
    for (const CrtCall& call : calls) {
        if (call.name == "fputc" && call.args.size() == 2 && hex(call.args[1]) == stream) {
            handed.text += static_cast<char>(hex(call.args[0]));
            handed.calls.push_back(&call);
        }
    }
    return handed;
}

// A write as ntdll's NtWriteFile traces it under +file: its handle, the
// length asked for, and how it ended.
struct FileWrite {
    std::uint64_t handle = 0;
    std::uint64_t length = 0;
    std::string outcome; // "SUCCESS (20)", say
    std::size_t line = 0;
};

std::vector<FileWrite> file_writes(const std::vector<TraceLine>& own)
{
    // (handle, event, apc, apc_user, io_status, buffer, length, offset, key)
    static const std::regex write(
        R"(^trace:file:NtWriteFile \((0x[0-9a-f]+),[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,(0x[0-9a-f]+),)");
    static const std::regex outcome(R"(^trace:file:NtWriteFile = (.*)$)");
    std::vector<FileWrite> writes;
    for (std::size_t i = 0; i < own.size(); ++i) {
        std::smatch match;
        if (std::regex_search(own[i].text, match, write)) {
            writes.push_back({hex(match[1]), hex(match[2]), "", i});
        } else if (std::regex_match(own[i].text, match, outcome) && !writes.empty() && writes.back().outcome.empty()) {
            writes.back().outcome = match[1];
        }
    }
    return writes;
}

// The handle behind descriptor 1, as the C runtime reports it under +msvcrt
// when it sets up descriptors 0, 1 and 2; 0 if it did not.
std::uint64_t stdout_handle(const std::vector<TraceLine>& own)
{
    static const std::regex handles(
        R"(^trace:msvcrt:msvcrt_init_io :handles \(([0-9A-Fa-f]+)\)\(([0-9A-Fa-f]+)\)\(([0-9A-Fa-f]+)\))");
    for (const TraceLine& line : own) {
        std::smatch match;
        if (std::regex_search(line.text, match, handles)) {
            return hex(match[2]);
        }
    }
    return 0;
}

TEST(WineTrace, OneBlockOf0x80BytesFreedRightAfterItsAllocation)
{
    const TracedRun traced = traced_run();
    const Result& result = traced.result;
    ASSERT_TRUE(exited_with(result, 0)) << describe(traced.reported);
    EXPECT_EQ(result.out, kExpectedOutput);

    const std::vector<TraceLine>& lines = traced.lines;
    const std::string& process = traced.process;
    const std::vector<TraceLine>& own = traced.own;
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

// The block between the markers, as the program's calls into the C runtime
// and the heap calls beneath them show it: the first marker is handed to
// stdout, then malloc(0x80) (operator new[], linked into the program) takes
// the block, free() gives it back, and only then is the second marker handed
// over. Nothing else reaches any heap of the process in between.
TEST(WineTrace, OneBlockOf128BytesObtainedAndReleasedBetweenTheMarkersAndNothingElse)
{
    const TracedRun traced = traced_run();
    ASSERT_TRUE(exited_with(traced.result, 0)) << describe(traced.reported);
    const std::vector<TraceLine>& own = traced.own;
    ASSERT_FALSE(own.empty()) << "no thread loaded " << kProgram << "; trace:\n" << traced.result.err;
    const std::vector<CrtCall> calls = crt_calls(own);

    const Handed handed = handed_to_stdout(calls);
    ASSERT_EQ(handed.text, kExpectedOutput) << "what the program handed to stdout through fputc(); its calls into "
                                               "msvcrt.dll:\n"
                                            << join(calls, own);
    const CrtCall& first_done = *handed.calls[kFirstMarker.size() - 1];
    const CrtCall& second_begun = *handed.calls[kFirstMarker.size()];
    ASSERT_NE(first_done.ret, 0U) << own[first_done.call].text;

    // printf's own calls around the characters: the stream (__iob_func), its
    // lock, errno. Everything else the program asks of the C runtime between
    // the markers is listed with the block's address replaced by "block".
    static const std::set<std::string> printf_housekeeping = {"__iob_func", "_lock", "_unlock", "_errno"};
    std::vector<const CrtCall*> between;
    std::string block;
    for (const CrtCall& call : calls) {
        if (call.call > first_done.ret && call.call < second_begun.call && printf_housekeeping.count(call.name) == 0) {
            between.push_back(&call);
            if (call.name == "malloc" && block.empty() && call.ret != 0) {
                block = hex_text(hex(call.value));
            }
        }
    }
    // An argument wine prints as text (a string's) is shown as it stands.
    static const std::regex number("^(0x)?[0-9A-Fa-f]+$");
    const auto shown = [&](const std::string& value) {
        if (!std::regex_match(value, number)) {
            return value;
        }
        const std::string text = hex_text(hex(value));
        return text == block ? std::string("block") : text;
    };
    std::vector<std::string> shape;
    for (const CrtCall* call : between) {
        std::string text = call->name + "(";
        for (std::size_t i = 0; i < call->args.size(); ++i) {
            text += (i == 0 ? "" : ",") + shown(call->args[i]);
        }
        text += ")";
        if (call->name == "malloc") {
            text += " = " + (call->ret != 0 ? shown(call->value) : std::string("never returned"));
        }
        shape.push_back(text);
    }
    EXPECT_EQ(shape, (std::vector<std::string>{"malloc(0x80) = block", "free(block)"}))
        << "the program's calls into msvcrt.dll:\n"
        << join(calls, own);

    // Beneath them, on whichever heap: the block's allocation inside the
    // malloc() call and its release inside the free() call, and nothing else.
    std::vector<std::string> heap_shape;
    for (const HeapCall& call : heap_calls(own)) {
        if (call.line > first_done.ret && call.line < second_begun.call) {
            const CrtCall* inside = nullptr;
            for (const CrtCall* crt : between) {
                if (call.line > crt->call && (crt->ret == 0 || call.line < crt->ret)) {
                    inside = crt;
                }
            }
            const std::string ptr = hex_text(hex(call.ptr)) == block ? "block" : call.ptr;
            heap_shape.push_back(std::string(call.allocation ? "RtlAllocateHeap " + call.size + " = " + ptr
                                                             : "RtlFreeHeap " + ptr + " = " + call.result) +
                                 " in " + (inside != nullptr ? inside->name : std::string("no call into msvcrt.dll")));
        }
    }
    EXPECT_EQ(heap_shape,
              (std::vector<std::string>{"RtlAllocateHeap 0x80 = block in malloc", "RtlFreeHeap block = 1 in free"}))
        << "the program's thread between the markers:\n"
        << join(std::vector<TraceLine>(own.begin() + static_cast<std::ptrdiff_t>(first_done.ret),
                                       own.begin() + static_cast<std::ptrdiff_t>(second_begun.call) + 1));
}

// Both markers wait in the C runtime's buffer for stdout and leave it
// together when the program exits: one NtWriteFile of all 20 bytes to the
// handle behind descriptor 1, after the program has called exit(). No other
// file write is made by the program's thread. (To a character device,
// /dev/null or a terminal, the C runtime does not buffer stdout: see
// docs/windows.md.)
void expect_one_write_at_exit(Stdout out)
{
    const TracedRun traced = traced_run(out);
    ASSERT_TRUE(exited_with(traced.result, 0)) << describe(traced.reported);
    EXPECT_EQ(traced.result.out, kExpectedOutput);
    const std::vector<TraceLine>& own = traced.own;
    ASSERT_FALSE(own.empty()) << "no thread loaded " << kProgram << "; trace:\n" << traced.result.err;

    const std::uint64_t handle = stdout_handle(own);
    ASSERT_NE(handle, 0U) << "no msvcrt_init_io line with the standard handles; the program's thread:\n" << join(own);
    const std::vector<CrtCall> calls = crt_calls(own);
    const auto exit_call =
        std::find_if(calls.begin(), calls.end(), [](const CrtCall& call) { return call.name == "exit"; });
    ASSERT_NE(exit_call, calls.end()) << "the program never called exit(); its calls into msvcrt.dll:\n"
                                      << join(calls, own);
    EXPECT_EQ(exit_call->args, std::vector<std::string>{"00000000"}) << own[exit_call->call].text;

    const std::vector<FileWrite> writes = file_writes(own);
    std::string listed;
    for (const FileWrite& write : writes) {
        listed += "  " + own[write.line].text + " = " + write.outcome + "\n";
    }
    ASSERT_EQ(writes.size(), 1U) << "file writes of the program's thread (stdout is handle " << hex_text(handle)
                                 << "):\n"
                                 << listed;
    const FileWrite& write = writes.front();
    EXPECT_EQ(write.handle, handle) << listed;
    EXPECT_EQ(write.length, kExpectedOutput.size()) << listed;
    EXPECT_EQ(write.outcome, "SUCCESS (20)") << listed;
    EXPECT_GT(write.line, exit_call->call) << "written before the program called exit():\n"
                                           << listed << "the program's calls into msvcrt.dll:\n"
                                           << join(calls, own);
}

TEST(WineTrace, BothMarkersLeaveTheBufferInOneWriteOf20BytesAtExit)
{
    const std::vector<std::pair<const char*, Stdout>> destinations = {{"pipe", Stdout::Pipe}, {"file", Stdout::File}};
    for (const auto& [name, out] : destinations) {
        SCOPED_TRACE(std::string("stdout to a ") + name);
        expect_one_write_at_exit(out);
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
