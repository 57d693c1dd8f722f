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

// Tests that watch the allocator from outside the program: a sanitizer
// build's runtime owns the allocator, so neither a preloaded library nor a
// second checker applies there, and these tests are skipped with that reason.
class OutsideChecker : public ::testing::Test {
  protected:
    void SetUp() override;
};

} // namespace heapmark
