// Starts heapmark (or a checker wrapped around it) as a real child process,
// with descriptors, arguments and environment chosen by the test, and
// collects what comes out. Shared by every test file.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace heapmark {

// Paths of the built program and the tools, fixed at configure time.
extern const std::string kProgram;
extern const std::string kProbe;
// What the program is started through, before its path: empty natively, the
// emulator (e.g. qemu-aarch64-static -L /usr/aarch64-linux-gnu) for a program
// built for another architecture.
extern const std::vector<std::string> kRunPrefix;
// The run prefix as one line, for skip reasons.
std::string run_prefix_text();
// The program is a Windows one (built with mingw-w64, run under wine); then
// also the program whose operator new[] fails, and the binutils' objdump
// that reads its imports.
extern const bool kWindows;
extern const std::string kFailingNew;
extern const std::string kMingwObjdump;
extern const bool kSanitized;
extern const bool kAddressSanitized; // with it, LeakSanitizer
extern const bool kStaticRuntime;
extern const bool kLibcxx;

inline const std::string kFirstMarker = "begin app1";
inline const std::string kSecondMarker = "begin app2";
// Both markers back to back: 20 bytes, no separator, no line terminator.
inline const std::string kExpectedOutput = "begin app1begin app2";

enum class Stdin { Inherit, Empty, Closed, Endless };
// Terminal: the slave side of a fresh pseudo-terminal, read from its master.
enum class Stdout { Pipe, File, Closed, Full, BrokenPipe, Terminal };

struct Options {
    std::vector<std::string> args;               // after argv[0]
    std::optional<std::vector<std::string>> env; // the test's own when unset
    Stdin in = Stdin::Empty;
    Stdout out = Stdout::Pipe;
    std::vector<std::string> extra_env; // added to whichever env is used
    std::vector<std::string> wrapper;   // a checker that runs the program
    bool run_program = true;            // false: run the wrapper alone
    // RLIMIT_AS in bytes for the child, set by util-linux's prlimit, which
    // then executes the command: posix_spawn cannot set resource limits.
    std::optional<unsigned long long> address_space_limit;
};

struct Result {
    std::string out;
    std::string err;
    int status = -1;
};

Result run(const Options& options);

bool exited_with(const Result& result, int code);
bool killed_by(const Result& result, int signal);
// The status and both streams, for failure messages.
std::string describe(const Result& result);

std::string read_file(const std::string& path);

// A fresh directory under the test's temporary directory, removed with it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Tests that preload a library of the program's own architecture to replace
// its allocator: a sanitizer build's runtime owns the allocator, so no
// preloaded library applies there, and nothing can be preloaded into a
// Windows program; these tests are skipped there with that reason.
class PreloadedAllocator : public ::testing::Test {
  protected:
    void SetUp() override;
};

// Tests that watch the allocator with the host's checkers. Besides the
// sanitizers, these cannot see a program that runs under an emulator (the
// run prefix): they would watch the emulator, so they are skipped there too.
class OutsideChecker : public PreloadedAllocator {
  protected:
    void SetUp() override;
};

} // namespace heapmark
