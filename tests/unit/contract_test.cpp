// What every complete run must look like, however it is invoked: exactly the
// 20 bytes on standard output, nothing on standard error, exit status 0.

#include "child.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace heapmark {
namespace {

struct Invocation {
    const char* name;
    Options options;
};

// A Windows program receives its arguments as one command line of at most
// 32767 characters, program name included; wine refuses to start it with more.
constexpr std::size_t kWindowsLongestArgument = 32000;

std::vector<std::string> many_arguments()
{
    std::vector<std::string> args;
    args.reserve(2000);
    for (int i = 0; i < 2000; ++i) {
        args.push_back("arg" + std::to_string(i));
    }
    return args;
}

Options with_args(std::vector<std::string> args)
{
    Options options;
    options.args = std::move(args);
    return options;
}

Options with_env(std::vector<std::string> env)
{
    Options options;
    options.env = std::move(env);
    return options;
}

Options with_stdin(Stdin in)
{
    Options options;
    options.in = in;
    return options;
}

Options with_stdout(Stdout out)
{
    Options options;
    options.out = out;
    return options;
}

std::vector<Invocation> invocations()
{
    return {
        {"NoArguments", Options()},
        {"ManyArguments", with_args(many_arguments())},
        {"EmptyArgument", with_args({""})},
        {"SpacesAndNewlines", with_args({" ", "two words", "line\nbreak", "\t"})},
        {"PrintfConversions", with_args({"%s%s%s%n", "%x%x%x%x", "%999999d"})},
        {"NonAscii", with_args({"gr\xc3\xbc\xc3\x9f"
                                "e \xe2\x9c\x93",
                                "\xff\xfe broken utf-8"})},
        {"OptionLike", with_args({"--help", "-h", "--version", "-v", "--", "-"})},
        {"VeryLongArgument", with_args({std::string(kWindows ? kWindowsLongestArgument : 100000, 'x')})},
        {"EmptyEnvironment", with_env({})},
        {"UnusualEnvironment",
         with_env({"LC_ALL=tr_TR.UTF-8", "LANG=xx_YY.bogus", "POSIXLY_CORRECT=1", "NO_EQUALS_SIGN", "=",
                   "PATH=", "HOME=/nonexistent", "FORMAT=%n%s%s", "MALLOC_PERTURB_=165"})},
        {"StdinClosed", with_stdin(Stdin::Closed)},
        {"StdinEndless", with_stdin(Stdin::Endless)},
        {"StdinInherited", with_stdin(Stdin::Inherit)},
        {"StdoutToFile", with_stdout(Stdout::File)},
        {"StdoutToTerminal", with_stdout(Stdout::Terminal)},
    };
}

// Names the case in failure messages, instead of gtest's dump of its bytes.
void PrintTo(const Invocation& invocation, std::ostream* out)
{
    *out << invocation.name;
}

class Contract : public ::testing::TestWithParam<Invocation> {};

// wine draws what a Windows program writes to a terminal through its own
// console: each character between cursor hide and show sequences, and a space
// as "erase to the end of the line, move one column right". The text the
// terminal then shows is what counts there.
std::string as_shown_on_terminal(const std::string& drawn)
{
    static const std::regex cursor_right("\x1b\\[([0-9]*)C");
    static const std::regex other_control("\x1b\\[[0-9;?]*[A-Za-z]");
    std::string shown;
    auto at = drawn.cbegin();
    for (std::smatch move; std::regex_search(at, drawn.cend(), move, cursor_right); at = move[0].second) {
        shown.append(at, move[0].first);
        shown.append(move[1].length() == 0 ? 1 : std::stoul(move[1].str()), ' ');
    }
    shown.append(at, drawn.cend());
    return std::regex_replace(shown, other_control, "");
}

TEST_P(Contract, WritesBothMarkersAndExitsZero)
{
    const Result result = run(GetParam().options);
    EXPECT_TRUE(exited_with(result, 0)) << describe(result);
    if (kWindows && GetParam().options.out == Stdout::Terminal) {
        EXPECT_EQ(as_shown_on_terminal(result.out), kExpectedOutput) << describe(result);
    } else {
        EXPECT_EQ(result.out, kExpectedOutput) << "exactly 20 bytes, no line terminator";
    }
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Invocations, Contract, ::testing::ValuesIn(invocations()),
                         [](const ::testing::TestParamInfo<Invocation>& param_info) { return param_info.param.name; });

// --- What the process touches, seen by strace ---------------------------------

const std::string kStrace = HEAPMARK_STRACE;

std::string strace_unavailable()
{
    if (!kRunPrefix.empty()) {
        return "strace would see the emulator's calls, not the program's, under " + run_prefix_text();
    }
    if (kStrace.empty()) {
        return std::string("missing tool: install the Debian package ") + HEAPMARK_STRACE_PACKAGE;
    }
    if (kAddressSanitized) {
        return "AddressSanitizer's leak checker refuses to run under ptrace, which strace uses";
    }
    return {};
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The program itself opens nothing and reads nothing. Every file the process
// names belongs to the dynamic loader (its preload list, its cache, the
// shared libraries), opened only for reading, and no descriptor but those
// files' is read: standard input, endless here, never.
TEST(Input, OnlyTheLoaderOpensFilesAndStandardInputIsNeverRead)
{
    if (const std::string reason = strace_unavailable(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    if (kSanitized) {
        GTEST_SKIP() << "a sanitizer runtime reads files of its own at start-up (/proc/self/maps and others)";
    }
    TempDir dir;
    const std::string trace_path = dir.file("trace");
    Options options;
    options.in = Stdin::Endless;
    options.wrapper = {kStrace, "-qq",         "-o", trace_path,
                       "-e",    "signal=none", "-e", "trace=%file,read,readv,pread64,preadv,preadv2"};
    const Result result = run(options);
    ASSERT_TRUE(exited_with(result, 0)) << describe(result);
    ASSERT_EQ(result.out, kExpectedOutput);

    static const std::regex loader_file(R"(/etc/ld\.so\.(cache|preload)|(/usr)?/lib[^"]*/[^/"]+\.so(\.[0-9]+)*)");
    static const std::regex named_path(R"re(^[a-z0-9_]+\((?:(?:AT_FDCWD|[0-9]+), )?"([^"]*)"(.*))re");
    static const std::regex read_call(R"(^p?readv?[0-9]*\(([0-9]+),)");
    const std::vector<std::string> calls = lines_of(read_file(trace_path));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().rfind("execve(\"" + kProgram + "\"", 0), 0U) << calls.front();
    for (std::size_t i = 1; i < calls.size(); ++i) {
        const std::string& call = calls[i];
        std::smatch match;
        if (std::regex_search(call, match, read_call)) {
            EXPECT_GT(std::stoi(match[1]), 2) << "reads a standard stream: " << call;
        } else if (std::regex_search(call, match, named_path)) {
            const std::string path = match[1];
            EXPECT_TRUE(path.empty() || std::regex_match(path, loader_file)) << "not the loader's: " << call;
            EXPECT_EQ(call.find("O_WRONLY"), std::string::npos) << call;
            EXPECT_EQ(call.find("O_RDWR"), std::string::npos) << call;
            EXPECT_EQ(call.find("O_CREAT"), std::string::npos) << call;
        } else {
            ADD_FAILURE() << "a call this test does not know: " << call;
        }
    }
}

// --- When the bytes leave ------------------------------------------------------

// The program never flushes, and neither marker ends a line: wherever standard
// output goes, both markers wait in the C library's buffer and leave together
// in one write as the process exits, after the block is long released. strace
// shows every write the process makes to it.
TEST(Buffering, BothMarkersLeaveInOneWriteAtExit)
{
    if (const std::string reason = strace_unavailable(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const std::vector<std::pair<const char*, Stdout>> destinations = {
        {"pipe", Stdout::Pipe}, {"file", Stdout::File}, {"terminal", Stdout::Terminal}};
    for (const auto& [name, out] : destinations) {
        TempDir dir;
        const std::string trace_path = dir.file("trace");
        Options options;
        options.out = out;
        options.wrapper = {kStrace, "-qq",
                           "-o",    trace_path,
                           "-s",    "64",
                           "-e",    "signal=none",
                           "-e",    "trace=write,writev,pwrite64,pwritev,pwritev2,sendfile,exit_group"};
        const Result result = run(options);
        EXPECT_TRUE(exited_with(result, 0)) << describe(result);
        EXPECT_EQ(result.out, kExpectedOutput);

        // Only what reaches descriptor 1, and the exit, with strace's
        // column padding squeezed out.
        const std::string trace = read_file(trace_path);
        std::vector<std::string> calls;
        std::istringstream lines(trace);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("(1,") == std::string::npos && line.rfind("exit_group", 0) != 0) {
                continue;
            }
            std::string squeezed;
            for (const char c : line) {
                if (c != ' ' || (squeezed.empty() || squeezed.back() != ' ')) {
                    squeezed += c;
                }
            }
            calls.push_back(squeezed);
        }
        const std::vector<std::string> expected = {R"(write(1, "begin app1begin app2", 20) = 20)", "exit_group(0) = ?"};
        EXPECT_EQ(calls, expected) << "stdout to a " << name << ", full trace:\n" << trace;
    }
}

// --- Output that cannot be delivered ----------------------------------------

TEST(WriteFailure, ClosedOrFullStdoutStillExitsZero)
{
    for (const Stdout out : {Stdout::Closed, Stdout::Full}) {
        const Result result = run(with_stdout(out));
        EXPECT_TRUE(exited_with(result, 0)) << describe(result);
        EXPECT_EQ(result.err, "");
    }
}

TEST(WriteFailure, BrokenPipeEndsWithTheDefaultSigpipe)
{
    if (kWindows) {
        GTEST_SKIP() << "Windows has no SIGPIPE; WindowsRun.BrokenPipeIsAnotherFailedWrite checks what happens there";
    }
    const Result result = run(with_stdout(Stdout::BrokenPipe));
    EXPECT_TRUE(killed_by(result, SIGPIPE)) << describe(result);
}

// --- The C++ runtime the build promises ---------------------------------------

// A static-runtime build must carry its C++ runtime inside: no shared one may
// come into the process, not even through a sanitizer's runtime. The dynamic
// loader lists what it would load, without running the program.
TEST(Runtime, SharedCxxRuntimeLoadedExactlyWhenNotLinkedStatically)
{
    if (kWindows) {
        GTEST_SKIP() << "LD_TRACE_LOADED_OBJECTS asks the Linux loader; a Windows program's DLLs are checked by "
                        "WindowsImports instead";
    }
    Options options;
    options.extra_env = {"LD_TRACE_LOADED_OBJECTS=1"};
    const Result result = run(options);
    ASSERT_TRUE(exited_with(result, 0)) << describe(result);
    const bool libstdcxx = result.out.find("/libstdc++.so") != std::string::npos;
    const bool libcxx = result.out.find("/libc++.so") != std::string::npos;
    EXPECT_EQ(libstdcxx, !kStaticRuntime && !kLibcxx) << result.out;
    EXPECT_EQ(libcxx, !kStaticRuntime && kLibcxx) << result.out;
}

} // namespace
} // namespace heapmark
