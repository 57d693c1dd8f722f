// What every complete run must look like, however it is invoked: exactly the
// 20 bytes on standard output, nothing on standard error, exit status 0.

#include "child.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <ostream>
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
    };
}

// Names the case in failure messages, instead of gtest's dump of its bytes.
void PrintTo(const Invocation& invocation, std::ostream* out)
{
    *out << invocation.name;
}

class Contract : public ::testing::TestWithParam<Invocation> {};

TEST_P(Contract, WritesBothMarkersAndExitsZero)
{
    const Result result = run(GetParam().options);
    EXPECT_TRUE(exited_with(result, 0)) << describe(result);
    EXPECT_EQ(result.out, kExpectedOutput) << "exactly 20 bytes, no line terminator";
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Invocations, Contract, ::testing::ValuesIn(invocations()),
                         [](const ::testing::TestParamInfo<Invocation>& param_info) { return param_info.param.name; });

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
