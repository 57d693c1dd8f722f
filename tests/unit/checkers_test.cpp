// heaptrack's leak analysis, which needs its report read record by record.
// Every other checker is a case file under tests/checkers/, run by lit.

#include "child.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace heapmark {
namespace {

struct Tool {
    std::string path; // empty when it was not found at configure time
    std::string package;
};

const Tool kHeaptrack{HEAPMARK_HEAPTRACK, HEAPMARK_HEAPTRACK_PACKAGE};
const Tool kHeaptrackPrint{HEAPMARK_HEAPTRACK_PRINT, HEAPMARK_HEAPTRACK_PRINT_PACKAGE};

// Why a test that needs these tools cannot run here, or empty if it can.
std::string missing_tool(const std::vector<Tool>& tools)
{
    for (const Tool& tool : tools) {
        if (tool.path.empty()) {
            return "missing tool: install the Debian package " + tool.package;
        }
    }
    return {};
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

using Heaptrack = OutsideChecker;

TEST_F(Heaptrack, RecordsTheBlockFromMainAndNoLeakButTheStdoutBuffer)
{
    if (const std::string missing = missing_tool({kHeaptrack, kHeaptrackPrint}); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    TempDir dir;
    const std::string data = dir.file("heapmark");
    Options options;
    options.wrapper = {kHeaptrack.path, "-o", data};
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
    print.wrapper = {kHeaptrackPrint.path,
                     "--file",
                     data_file,
                     "--print-allocators",
                     "1",
                     "--print-leaks",
                     "1",
                     "--print-peaks",
                     "0",
                     "--print-temporary",
                     "0"};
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
        // heaptrack's own preloaded library brings in the shared libstdc++,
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
} // namespace heapmark
