// Behaviour tests for heapmark. Every test starts the built program as a real
// child process with posix_spawn, sets its descriptors, arguments and
// environment itself, and checks what comes out byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ; // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace {

const std::string kProgram = HEAPMARK_PROGRAM;
const std::string kProbe = HEAPMARK_PROBE;
const std::string kValgrind = HEAPMARK_VALGRIND;
const std::string kHeaptrack = HEAPMARK_HEAPTRACK;
const std::string kHeaptrackPrint = HEAPMARK_HEAPTRACK_PRINT;
constexpr bool kSanitized = HEAPMARK_SANITIZED;
constexpr bool kStaticRuntime = HEAPMARK_STATIC_RUNTIME;

const std::string kFirstMarker = "begin app1";
const std::string kSecondMarker = "begin app2";
// Both markers back to back: 20 bytes, no separator, no line terminator.
const std::string kExpectedOutput = "begin app1begin app2";

enum class Stdin { Inherit, Empty, Closed, Endless };
enum class Stdout { Pipe, File, Closed, Full, BrokenPipe };

struct Options {
    std::vector<std::string> args;               // after argv[0]
    std::optional<std::vector<std::string>> env; // the test's own when unset
    Stdin in = Stdin::Empty;
    Stdout out = Stdout::Pipe;
    std::vector<std::string> extra_env; // added to whichever env is used
    std::vector<std::string> wrapper;   // a checker that runs the program
    bool run_program = true;            // false: run the wrapper alone
};

struct Result {
    std::string out;
    std::string err;
    int status = -1;
};

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_all(int fd)
{
    std::string data;
    std::array<char, 4096> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n > 0) {
            data.append(chunk.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return data;
        }
    }
}

class TempDir {
  public:
    TempDir()
    {
        std::string pattern = ::testing::TempDir() + "heapmark-XXXXXX";
        path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
        EXPECT_FALSE(path_.empty()) << "mkdtemp: " << std::strerror(errno);
    }
    ~TempDir() { static_cast<void>(std::system(("rm -rf '" + path_ + "'").c_str())); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A null-terminated array of pointers into strings, as exec wants argv and envp.
std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& string : strings) {
        pointers.push_back(string.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

Result run(const Options& options)
{
    TempDir dir;
    Result result;
    const std::string out_path = dir.file("stdout");
    const std::string err_path = dir.file("stderr");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    switch (options.in) {
    case Stdin::Inherit:
        break;
    case Stdin::Empty:
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        break;
    case Stdin::Closed:
        posix_spawn_file_actions_addclose(&actions, 0);
        break;
    case Stdin::Endless:
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/zero", O_RDONLY, 0);
        break;
    }

    std::array<int, 2> pipe_fds = {-1, -1};
    switch (options.out) {
    case Stdout::Pipe:
    case Stdout::BrokenPipe:
        if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return result;
        }
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        if (options.out == Stdout::BrokenPipe) {
            ::close(pipe_fds[0]);
            pipe_fds[0] = -1;
        }
        break;
    case Stdout::File:
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
    case Stdout::Closed:
        posix_spawn_file_actions_addclose(&actions, 1);
        break;
    case Stdout::Full:
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        break;
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    // A broken pipe must meet the default SIGPIPE action, whatever the test
    // runner itself was started with.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_strings = options.wrapper;
    if (options.run_program) {
        argv_strings.push_back(kProgram);
    }
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    const std::vector<char*> argv = c_strings(argv_strings);

    std::vector<std::string> env_strings;
    if (options.env) {
        env_strings = *options.env;
    } else {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            env_strings.emplace_back(*entry);
        }
    }
    env_strings.insert(env_strings.end(), options.extra_env.begin(), options.extra_env.end());
    const std::vector<char*> envp = c_strings(env_strings);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (pipe_fds[1] >= 0) {
        ::close(pipe_fds[1]);
    }
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << std::strerror(rc);
        return result;
    }
    if (pipe_fds[0] >= 0) {
        result.out = read_all(pipe_fds[0]);
        ::close(pipe_fds[0]);
    }
    while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    if (options.out == Stdout::File) {
        result.out = read_file(out_path);
    }
    result.err = read_file(err_path);
    return result;
}

bool exited_with(const Result& result, int code)
{
    return WIFEXITED(result.status) && WEXITSTATUS(result.status) == code;
}

bool killed_by(const Result& result, int signal)
{
    return WIFSIGNALED(result.status) && WTERMSIG(result.status) == signal;
}

std::string describe(const Result& result)
{
    std::ostringstream text;
    if (WIFEXITED(result.status)) {
        text << "exit " << WEXITSTATUS(result.status);
    } else if (WIFSIGNALED(result.status)) {
        text << "signal " << WTERMSIG(result.status) << " (" << strsignal(WTERMSIG(result.status)) << ")";
    } else {
        text << "status " << result.status;
    }
    text << "\nstdout: [" << result.out << "]\nstderr: [" << result.err << "]";
    return text.str();
}

// --- What every complete run must look like, however it is invoked ---------

struct Invocation {
    const char* name;
    Options options;
};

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
        {"VeryLongArgument", with_args({std::string(100000, 'x')})},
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
    const Result result = run(with_stdout(Stdout::BrokenPipe));
    EXPECT_TRUE(killed_by(result, SIGPIPE)) << describe(result);
}

// --- The one allocation, as the preloaded probe sees it ---------------------

// Tests that watch the allocator from outside: a sanitizer build's runtime
// owns the allocator, so neither the probe nor another checker applies there.
class OutsideChecker : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (kSanitized) {
            GTEST_SKIP() << "the sanitizer runtime owns the allocator: a preloaded probe or a second checker "
                            "cannot apply";
        }
    }
};
using Allocation = OutsideChecker;
using Valgrind = OutsideChecker;
using Heaptrack = OutsideChecker;

struct Event {
    std::string kind;
    std::string arg; // the format for printf, else the size or the pointer
    std::string ptr; // the pointer for allocations
    std::string line;
};

std::vector<Event> read_events(const std::string& path)
{
    std::vector<Event> events;
    std::istringstream log(read_file(path));
    std::string line;
    while (std::getline(log, line)) {
        Event event;
        event.line = line;
        const std::size_t space = line.find(' ');
        event.kind = line.substr(0, space);
        if (space != std::string::npos) {
            const std::string rest = line.substr(space + 1);
            if (event.kind == "printf") {
                event.arg = rest;
            } else {
                std::istringstream fields(rest);
                fields >> event.arg >> event.ptr;
            }
        }
        events.push_back(event);
    }
    return events;
}

std::string join(const std::vector<Event>& events)
{
    std::string text;
    for (const Event& event : events) {
        text += "  " + event.line + "\n";
    }
    return text;
}

struct ProbedRun {
    Result result;
    std::vector<Event> events;
};

ProbedRun run_probed(std::vector<std::string> extra_env = {})
{
    TempDir dir;
    const std::string log = dir.file("probe.log");
    Options options;
    options.extra_env = std::move(extra_env);
    options.extra_env.push_back("LD_PRELOAD=" + kProbe);
    options.extra_env.push_back("HEAPMARK_PROBE_LOG=" + log);
    ProbedRun probed;
    probed.result = run(options);
    probed.events = read_events(log);
    return probed;
}

std::ptrdiff_t find_event(const std::vector<Event>& events, const std::string& kind, const std::string& arg)
{
    const auto found =
        std::find_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind && e.arg == arg; });
    return found == events.end() ? -1 : found - events.begin();
}

// The events between the first marker's printf returning and the second
// marker's printf being called: the program's own heap activity, and nothing
// of the start-up's or of the C library's output buffer.
std::vector<Event> between_markers(const std::vector<Event>& events)
{
    const std::ptrdiff_t first = find_event(events, "printf", kFirstMarker);
    const std::ptrdiff_t second = find_event(events, "printf", kSecondMarker);
    if (first < 0 || second < first) {
        ADD_FAILURE() << "no first marker followed by a second:\n" << join(events);
        return {};
    }
    auto start = events.begin() + first + 1;
    while (start != events.begin() + second && start[-1].kind != "printf-done") {
        ++start;
    }
    return {start, events.begin() + second};
}

std::vector<std::string> shapes(const std::vector<Event>& events, const std::string& block)
{
    std::vector<std::string> shape;
    for (const Event& event : events) {
        const bool allocation = event.kind == "malloc" || event.kind == "new" || event.kind == "new[]";
        const std::string& ptr = allocation ? event.ptr : event.arg;
        shape.push_back(event.kind + (allocation ? " " + event.arg : "") + (ptr == block ? " block" : " " + ptr));
    }
    return shape;
}

TEST_F(Allocation, OneArrayBlockOf128BytesReleasedOnceBetweenTheMarkers)
{
    const ProbedRun probed = run_probed();
    ASSERT_TRUE(exited_with(probed.result, 0)) << describe(probed.result);
    ASSERT_EQ(probed.result.out, kExpectedOutput);

    const std::vector<Event> window = between_markers(probed.events);
    const auto block_event =
        std::find_if(window.begin(), window.end(), [](const Event& e) { return e.kind == "malloc"; });
    ASSERT_NE(block_event, window.end()) << "nothing reached the free store between the markers:\n"
                                         << join(probed.events);
    const std::string block = block_event->ptr;

    // A program linked with the C++ runtime statically binds operator new[]
    // inside itself, where no preloaded library can see it; the malloc and
    // free beneath are what remains visible (valgrind's trace below still
    // tells the array form apart).
    const std::vector<std::string> expected =
        kStaticRuntime
            ? std::vector<std::string>{"malloc 128 block", "free block"}
            : std::vector<std::string>{"malloc 128 block", "new[] 128 block", "delete[] block", "free block"};
    EXPECT_EQ(shapes(window, block), expected) << "full probe log:\n" << join(probed.events);

    // Nothing after the second marker hands the block back again, unless
    // the C library has since given the same address out anew.
    const std::ptrdiff_t second = find_event(probed.events, "printf", kSecondMarker);
    for (auto event = probed.events.begin() + second; event != probed.events.end(); ++event) {
        if (event->kind == "malloc" && event->ptr == block) {
            break;
        }
        EXPECT_FALSE(event->arg == block) << "block released again after the second marker: " << event->line;
    }
}

TEST_F(Allocation, OutOfMemoryTerminatesWithoutTheSecondMarkerOrAnyRelease)
{
    const ProbedRun probed = run_probed({"HEAPMARK_PROBE_FAIL_SIZE=128"});
    const Result& result = probed.result;

    EXPECT_TRUE(killed_by(result, SIGABRT)) << describe(result);
    EXPECT_NE(result.err.find("std::bad_alloc"), std::string::npos) << result.err;
    // std::terminate ends the process through abort, which does not flush
    // stdio: the first marker dies in the stream's buffer with the process.
    EXPECT_EQ(result.out, "");

    EXPECT_GE(find_event(probed.events, "printf", kFirstMarker), 0) << join(probed.events);
    EXPECT_LT(find_event(probed.events, "printf", kSecondMarker), 0) << join(probed.events);
    const std::vector<std::string> expected = kStaticRuntime ? std::vector<std::string>{"malloc 128 0"}
                                                             : std::vector<std::string>{"malloc 128 0", "new[] 128 0"};
    const auto done = std::find_if(probed.events.begin(), probed.events.end(),
                                   [](const Event& e) { return e.kind == "printf-done"; });
    ASSERT_NE(done, probed.events.end()) << join(probed.events);
    std::vector<Event> attempts;
    for (auto event = done + 1; event != probed.events.end(); ++event) {
        if (event->kind == "delete" || event->kind == "delete[]") {
            ADD_FAILURE() << "released after the failed allocation: " << event->line;
        }
        if ((event->kind == "malloc" || event->kind == "new[]" || event->kind == "new") && event->arg == "128") {
            attempts.push_back(*event);
        }
    }
    EXPECT_EQ(shapes(attempts, "-"), expected) << join(probed.events);
}

// --- Under the heap checkers ------------------------------------------------

TEST_F(Valgrind, MemcheckFindsNoErrorAndNoLeakOfAnyKind)
{
    TempDir dir;
    const std::string log = dir.file("memcheck.log");
    Options options;
    options.wrapper = {kValgrind,
                       "--tool=memcheck",
                       "--leak-check=full",
                       "--show-leak-kinds=all",
                       "--errors-for-leak-kinds=all",
                       "--error-exitcode=99",
                       "--log-file=" + log};
    const Result result = run(options);
    const std::string report = read_file(log);
    EXPECT_TRUE(exited_with(result, 0)) << describe(result) << "\n" << report;
    EXPECT_EQ(result.out, kExpectedOutput);
    EXPECT_NE(report.find("All heap blocks were freed -- no leaks are possible"), std::string::npos) << report;
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << report;
}

TEST_F(Valgrind, MallocTraceShowsOneArrayNewOf128AndOneArrayDelete)
{
    TempDir dir;
    const std::string log = dir.file("trace.log");
    Options options;
    // somalloc=NONE also redirects an allocator linked into the program
    // itself, as the static-runtime build's operator new[] is.
    options.wrapper = {kValgrind, "--trace-malloc=yes", "--soname-synonyms=somalloc=NONE", "--log-file=" + log};
    const Result result = run(options);
    const std::string trace = read_file(log);
    ASSERT_TRUE(exited_with(result, 0)) << describe(result) << "\n" << trace;

    // Every operator new and delete call the run made, in order.
    const std::regex operator_call(R"(^--\d+-- (_Z[nd]\w+\(.*)$)");
    std::vector<std::string> calls;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, match, operator_call)) {
            calls.push_back(match[1]);
        }
    }
    ASSERT_EQ(calls.size(), 2U) << trace;
    std::smatch allocated;
    ASSERT_TRUE(std::regex_match(calls[0], allocated, std::regex(R"(_Znam\(128\) = (0x[0-9A-F]+))"))) << calls[0];
    const std::string block = allocated[1];
    // Array delete, unsized or sized, of that very block.
    EXPECT_TRUE(calls[1] == "_ZdaPv(" + block + ")" || calls[1].rfind("_ZdaPvm(" + block, 0) == 0) << calls[1];
}

// heaptrack_print's report: sections of records, each a header line, the
// allocating site on the next line, then its locations and backtraces up to
// the next header.
struct Record {
    std::string header;
    std::string site;
    std::string body;
};

std::vector<Record> records(const std::string& report, const std::string& section)
{
    static const std::regex header(
        R"(^\S+ (calls to allocation functions with \S+ peak consumption|leaked over \d+ calls) from$)");
    std::vector<Record> found;
    std::istringstream lines(report);
    std::string line;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (line.rfind("total runtime:", 0) == 0) {
            break; // the closing summary
        }
        if (!line.empty() && std::isupper(static_cast<unsigned char>(line.front())) != 0 &&
            line.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos) {
            inside = line == section;
        } else if (inside && std::regex_match(line, header)) {
            found.push_back({line, "", ""});
            std::getline(lines, found.back().site);
        } else if (inside && !found.empty()) {
            found.back().body += line + "\n";
        }
    }
    return found;
}

TEST_F(Heaptrack, RecordsTheBlockFromMainAndNoLeakButTheStdoutBuffer)
{
    TempDir dir;
    const std::string data = dir.file("heapmark");
    Options options;
    options.wrapper = {kHeaptrack, "-o", data};
    const Result recorded = run(options);
    ASSERT_TRUE(exited_with(recorded, 0)) << describe(recorded);
    EXPECT_NE(recorded.out.find(kExpectedOutput), std::string::npos) << recorded.out;

    std::string data_file;
    for (const char* suffix : {".zst", ".gz"}) {
        if (::access((data + suffix).c_str(), R_OK) == 0) {
            data_file = data + suffix;
        }
    }
    ASSERT_FALSE(data_file.empty()) << "no heaptrack data beside " << data << "\n" << describe(recorded);

    Options print;
    print.run_program = false;
    print.wrapper = {
        kHeaptrackPrint,     "--file", data_file, "--print-allocators", "1", "--print-leaks", "1", "--print-peaks", "0",
        "--print-temporary", "0"};
    const Result printed = run(print);
    ASSERT_TRUE(exited_with(printed, 0)) << describe(printed);

    const std::vector<Record> allocators = records(printed.out, "MOST CALLS TO ALLOCATION FUNCTIONS");
    const std::vector<Record> leaks = records(printed.out, "MEMORY LEAKS");
    ASSERT_FALSE(allocators.empty()) << printed.out;

    std::vector<std::string> from_main;
    for (const Record& record : allocators) {
        if (record.site == "main") {
            from_main.push_back(record.header);
        }
    }
    EXPECT_EQ(from_main, std::vector<std::string>{"1 calls to allocation functions with 128B peak consumption from"})
        << printed.out;

    for (const Record& record : leaks) {
        // The C library allocates stdout's buffer on the first printf and
        // never frees it; heaptrack, unlike memcheck, does not ask it to.
        const bool stdout_buffer = record.site.find("_IO_file_doallocate") != std::string::npos &&
                                   record.body.find("printf") != std::string::npos;
        // heaptrack's own preloaded library brings in the shared C++ runtime,
        // whose exception pool is set up by the loader and never handed back.
        // A program with its own static runtime does not load that library,
        // so there anything allocated inside it, on a path that never passes
        // through the program, is heaptrack's and not the program's.
        const bool checkers_own_runtime = kStaticRuntime && record.body.find("/libstdc++.so") != std::string::npos &&
                                          record.body.find(kProgram) == std::string::npos;
        EXPECT_TRUE(stdout_buffer || checkers_own_runtime) << "unexpected leak: " << record.header << "\n"
                                                           << record.site << "\n"
                                                           << record.body;
    }
}

} // namespace
