/*
 * Runs the program under test, or a wrapper tool, as a child process and gathers its stdout,
 * stderr and wait status into a Result for the tests. run builds argv from an optional prlimit
 * prefix, the wrapper, the run prefix and the program, and builds the environment from a given
 * list or this process's own, plus extra entries. It spawns with posix_spawnp after redirecting
 * the three standard streams as Options asks, reads stdout from a pipe or pty master while the
 * child runs, and then waits. exited_with, killed_by and describe read the status, and the two
 * fixtures skip tests on builds where preloading or host checkers cannot work.
 */
#include "child.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Read only when Options gives no env, to copy this process's environment into the child's.
extern char** environ; // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace heapmark {

const std::string kProgram = HEAPMARK_PROGRAM;
const std::string kProbe = HEAPMARK_PROBE;
const std::vector<std::string> kRunPrefix = HEAPMARK_RUN_PREFIX;
const bool kWindows = HEAPMARK_WINDOWS;
// NOLINTBEGIN(readability-redundant-string-init): both are empty unless the program is a Windows one
const std::string kFailingNew = HEAPMARK_FAILING_NEW;
const std::string kMingwObjdump = HEAPMARK_MINGW_OBJDUMP;
// NOLINTEND(readability-redundant-string-init)
const bool kSanitized = HEAPMARK_SANITIZED;
const bool kAddressSanitized = HEAPMARK_ADDRESS_SANITIZED;
const bool kStaticRuntime = HEAPMARK_STATIC_RUNTIME;
const bool kLibcxx = HEAPMARK_LIBCXX;

namespace {

// Returns whatever was read when the end of input or any error other than EINTR arrives, so a
// failing read yields a short result and no report; on a pty master that error is the EIO the
// Terminal case relies on.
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

} // namespace

std::string read_file(const std::string& path)
{
    // A file that cannot be opened reads as an empty string rather than failing.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TempDir::TempDir()
{
    std::string pattern = ::testing::TempDir() + "heapmark-XXXXXX";
    // mkdtemp fills in the Xs in place, so pattern becomes the directory's path; on failure path_
    // stays empty, which the destructor takes to mean there is nothing to remove.
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    EXPECT_FALSE(path_.empty()) << "mkdtemp: " << std::strerror(errno);
}

TempDir::~TempDir()
{
    if (!path_.empty()) {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::filesystem::remove_all(path_, ignored);
    }
}

Result run(const Options& options)
{
    // Holds the stdout and stderr files; it is removed on return, which comes after both are read.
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

    // Index 0 is the parent's reading end and index 1 the child's writing end; -1 means none.
    // Close-on-exec keeps the parent's copies out of the child, which gets only the dup2 onto fd
    // 1.
    std::array<int, 2> pipe_fds = {-1, -1};
    switch (options.out) {
    case Stdout::Pipe:
    case Stdout::BrokenPipe:
        if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return result;
        }
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        // With the reading end closed before the spawn, the child's first write to stdout meets a
        // pipe with no reader.
        if (options.out == Stdout::BrokenPipe) {
            ::close(pipe_fds[0]);
            pipe_fds[0] = -1;
        }
        break;
    case Stdout::Terminal: {
        // The master is read like a pipe's end; once the child's slave is
        // closed, reading it fails with EIO, which ends the read.
        int master = -1;
        int slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return result;
        }
        pipe_fds = {master, slave};
        ::fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(pipe_fds[1], F_SETFD, FD_CLOEXEC);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        break;
    }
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
    // stderr always goes to a file, whatever stdout does, so err is read only after the wait.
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

    std::vector<std::string> argv_strings;
    // A limit of 4096 pages gives "prlimit --as=16777216 --" ahead of everything else, so the
    // wrapper and program both run under it.
    if (options.address_space_limit) {
        argv_strings = {"prlimit", "--as=" + std::to_string(*options.address_space_limit), "--"};
    }
    argv_strings.insert(argv_strings.end(), options.wrapper.begin(), options.wrapper.end());
    // With run_program false the wrapper runs alone, as heaptrack_print does; args are still
    // appended.
    if (options.run_program) {
        argv_strings.insert(argv_strings.end(), kRunPrefix.begin(), kRunPrefix.end());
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
    // posix_spawnp: a wrapper may be named by its bare command (found on PATH).
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop the child's end, or read_all would never see end of input or EIO after
    // the child exits and would block.
    if (pipe_fds[1] >= 0) {
        ::close(pipe_fds[1]);
    }
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << std::strerror(rc);
        if (pipe_fds[0] >= 0) {
            ::close(pipe_fds[0]);
        }
        // status keeps its default here, so the caller's checks on it fail along with the reported
        // failure.
        return result;
    }
    // The read comes before waitpid so that a child filling the pipe is not left blocked while the
    // parent waits for it.
    if (pipe_fds[0] >= 0) {
        result.out = read_all(pipe_fds[0]);
        ::close(pipe_fds[0]);
    }
    while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    // The file is complete only once the child has exited.
    if (options.out == Stdout::File) {
        result.out = read_file(out_path);
    }
    result.err = read_file(err_path);
    return result;
}

bool exited_with(const Result& result, int code)
{
    // A child killed by a signal matches no code, e.g. a SIGABRT death fails exited_with(result,
    // 0).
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

void PreloadedAllocator::SetUp()
{
    if (kWindows) {
        GTEST_SKIP() << "a Windows program run under wine: no Linux library can be preloaded into it, and no host "
                        "checker can see it (the Windows tests read wine's own heap trace instead)";
    }
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizer runtime owns the allocator: a preloaded library or a second checker "
                        "cannot apply";
    }
}

void OutsideChecker::SetUp()
{
    // The base may already have skipped; IsSkipped stops a second skip being issued on top of it.
    PreloadedAllocator::SetUp();
    if (!IsSkipped() && !kRunPrefix.empty()) {
        GTEST_SKIP() << "host checkers cannot see a program run under " << run_prefix_text();
    }
}

std::string run_prefix_text()
{
    // Joins the words with single spaces, e.g. {"a", "b"} becomes "a b"; an empty prefix gives "".
    std::string text;
    for (const std::string& word : kRunPrefix) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

} // namespace heapmark
