// heapmark under the heap checkers and allocators that Debian ships.
//
// Each row of the table below is one checker: its Debian package, the
// recipe that runs the program under it, and the lines its report must show,
// written in the style of LLVM's FileCheck:
//
//   CHECK: text         a later line contains text
//   CHECK-NEXT: text    the very next line contains text
//   CHECK-NOT: text     no line between the neighbouring matches contains text
//   STATIC: ...         the same, only where the C++ runtime is linked in
//   SHARED: ...         the same, only where it is a shared library
//
// In a pattern, {{regex}} is a regular expression, [[NAME:regex]] captures
// what it matched and [[NAME]] must match the same text again (an address,
// say). A row's `never` patterns must not match anywhere in its report.
//
// In a recipe, %p is the program and %t a path in the test's own temporary
// directory. The report is the concatenation of the row's sources, in order:
// "<stderr>" is the checker's standard error, "<then>" the standard output of
// the row's follow-up command, anything else a file.
//
// Every row also requires the program's 20 bytes on standard output and exit
// status 0. To add a checker, add a row.

#include "child.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace heapmark {
namespace {

struct Tool {
    std::string path; // empty when it was not found at configure time
    std::string package;
};

const Tool kValgrind{HEAPMARK_VALGRIND, HEAPMARK_VALGRIND_PACKAGE};
const Tool kHeaptrack{HEAPMARK_HEAPTRACK, HEAPMARK_HEAPTRACK_PACKAGE};
const Tool kHeaptrackPrint{HEAPMARK_HEAPTRACK_PRINT, HEAPMARK_HEAPTRACK_PRINT_PACKAGE};
const Tool kMemusage{HEAPMARK_MEMUSAGE, HEAPMARK_MEMUSAGE_PACKAGE};
const Tool kMtrace{HEAPMARK_MTRACE, HEAPMARK_MTRACE_PACKAGE};
const Tool kMallocDebug{HEAPMARK_MALLOC_DEBUG, HEAPMARK_MALLOC_DEBUG_PACKAGE};
const Tool kDmalloc{HEAPMARK_DMALLOC, HEAPMARK_DMALLOC_PACKAGE};
const Tool kDuma{HEAPMARK_DUMA, HEAPMARK_DUMA_PACKAGE};
const Tool kTcmalloc{HEAPMARK_TCMALLOC, HEAPMARK_TCMALLOC_PACKAGE};
const Tool kJemalloc{HEAPMARK_JEMALLOC, HEAPMARK_JEMALLOC_PACKAGE};
const std::string kMtraceStart = HEAPMARK_MTRACE_START;

struct Checker {
    const char* name;
    std::vector<Tool> tools;
    std::vector<std::string> command; // empty: the program itself
    std::vector<std::string> env;
    std::vector<std::string> then; // run after the program; its stdout is "<then>"
    std::vector<std::string> report;
    const char* checks;
    std::vector<std::string> never;
};

// Each row: name, {tools it needs}, {command that wraps the program},
// {environment added}, {follow-up command}, {report sources}, checks, {never}.
// clang-format off
std::vector<Checker> checkers()
{
    return {
        {"ValgrindMemcheck", {kValgrind},
         {kValgrind.path, "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=all",
          "--errors-for-leak-kinds=all", "--error-exitcode=99", "--log-file=%t"},
         {}, {}, {"%t"}, R"(
CHECK: All heap blocks were freed -- no leaks are possible
CHECK: ERROR SUMMARY: 0 errors from 0 contexts
)", {}},

        // somalloc=NONE also redirects an allocator linked into the program
        // itself, as the static-runtime build's operator new[] is.
        {"ValgrindMallocTrace", {kValgrind},
         {kValgrind.path, "--trace-malloc=yes", "--soname-synonyms=somalloc=NONE", "--log-file=%t"},
         {}, {}, {"%t"}, R"(
CHECK-NOT: -- _Z{{[nd]}}
CHECK: -- _Znam(128) = [[BLOCK:0x[0-9A-F]+]]
CHECK-NOT: -- _Z{{[nd]}}
CHECK: -- _ZdaPv{{m?}}([[BLOCK]]
CHECK-NOT: -- _Z{{[nd]}}
)", {}},

        // One program point for the block: 128 bytes in 1 block, none left
        // at the end, not a byte read or written, allocated by new[] in main.
        {"ValgrindDhat", {kValgrind},
         {kValgrind.path, "--tool=dhat", "--soname-synonyms=somalloc=NONE", "--dhat-out-file=%t"},
         {}, {}, {"<stderr>", "%t"}, R"(
CHECK: At t-end:  0 bytes in 0 blocks
CHECK: "pps":
CHECK-NOT: "tb":128,
CHECK: {"tb":128,"tbk":1
CHECK-NEXT: ,"tl":
CHECK-NEXT: ,"mb":128,"mbk":1
CHECK-NEXT: ,"gb":
CHECK-NEXT: ,"eb":0,"ebk":0
CHECK-NEXT: ,"rb":0,"wb":0
CHECK-NOT: "tb":128,
CHECK: "ftbl":
CHECK: : operator new[](unsigned long) (
CHECK-NEXT: : main (
)", {}},

        // Its output is coloured even into a file; colours are removed first.
        {"Memusage", {kMemusage},
         {kMemusage.path},
         {}, {}, {"<stderr>"}, R"(
CHECK: Memory usage summary:
CHECK: malloc|{{ +[0-9]+ +[0-9]+ +}}0{{$}}
CHECK:  free|{{ +}}1{{ +}}128{{$}}
CHECK: Histogram for block sizes:
CHECK: {{^ *}}128-143{{ +}}1{{ }}
)", {}},

        // mtrace() lives in the malloc debugging library, which must be
        // preloaded for it to do anything; mtrace_start.cpp calls it.
        {"Mtrace", {kMallocDebug, kMtrace},
         {},
         {"LD_PRELOAD=" + kMallocDebug.path + ":" + kMtraceStart, "MALLOC_TRACE=%t"},
         {kMtrace.path, "%p", "%t"}, {"%t", "<then>"}, R"(
CHECK: = Start
CHECK-NOT: 0x80{{$}}
CHECK: + [[BLOCK:0x[0-9a-f]+]] 0x80{{$}}
CHECK-NOT: [[BLOCK]]
CHECK: - [[BLOCK]]{{$}}
CHECK-NOT: [[BLOCK]]
SHARED: No memory leaks.
CHECK-NOT: 0x80 {{ *}}at
)", {}},

        {"Dmalloc", {kDmalloc},
         {},
         {"LD_PRELOAD=" + kDmalloc.path, "DMALLOC_OPTIONS=debug=0x4f4ed0b,log=%t"},
         {}, {"%t"}, R"(
CHECK-NOT: for 128 bytes
CHECK: alloc: at '{{[^']*}}' for 128 bytes, got '[[BLOCK:0x[0-9a-f]+]]|s1'
CHECK-NOT: [[BLOCK]]
CHECK: free: at '{{[^']*}}' pnt '[[BLOCK]]|s2': size 128,
CHECK-NOT: for 128 bytes
CHECK: alloc calls: malloc {{[0-9]+}}, calloc 0, realloc 0, free 1{{$}}
CHECK: Dumping Not-Freed Pointers
CHECK-NOT: (128 bytes)
CHECK: ending time
)", {"ERROR", "error details"}},

        {"Duma", {kDuma},
         {},
         {"LD_PRELOAD=" + kDuma.path, "DUMA_DISABLE_BANNER=1", "DUMA_SHOW_ALLOC=1"},
         {}, {"<stderr>"}, R"(
CHECK-NOT: 128 bytes
CHECK: DUMA: Allocating 128 bytes.
CHECK-NEXT: DUMA: Freeing 128 bytes.
CHECK-NOT: 128 bytes
)", {"Abort", "ERROR", "Error", "WARNING", "leak"}},

        // Records read "in use count: bytes [ever count: bytes] @ stack".
        {"TcmallocHeapProfiler", {kTcmalloc},
         {},
         {"LD_PRELOAD=" + kTcmalloc.path, "HEAPPROFILE=%t"},
         {}, {"<stderr>", "%t.0001.heap"}, R"(
CHECK: Dumping heap profile to
CHECK: heap profile:
CHECK-NOT: {{: +128\] @}}
CHECK: {{^ +0: +0 \[ +1: +128\] @}}
CHECK-NOT: {{: +128\] @}}
CHECK: MAPPED_LIBRARIES:
)", {"Attempt to free invalid pointer", "mismatch", "Check failed"}},

        // With the thread cache on, the release would stay in the cache and
        // never reach these counters. Bin columns: size, index, allocated,
        // nmalloc, rate, ndalloc, rate, nrequests, rate, nshards, curregs.
        {"Jemalloc", {kJemalloc},
         {},
         {"LD_PRELOAD=" + kJemalloc.path, "MALLOC_CONF=stats_print:true,tcache:false"},
         {}, {"<stderr>"}, R"(
CHECK: ___ Begin jemalloc statistics ___
CHECK: bins:
CHECK: {{^ +128 +[0-9]+ +0 +1 +[0-9]+ +1 +[0-9]+ +1 +[0-9]+ +[0-9]+ +0 }}
CHECK: --- End jemalloc statistics ---
)", {"<jemalloc>:"}},
    };
}
// clang-format on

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

void PrintTo(const Checker& checker, std::ostream* out)
{
    *out << checker.name;
}

// --- A small FileCheck ------------------------------------------------------

std::string escape_regex(const std::string& text)
{
    static const std::string special = R"(\^$.|?*+()[]{}/)";
    std::string escaped;
    for (const char c : text) {
        if (special.find(c) != std::string::npos) {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

// A pattern as a regular expression, with captures already made filled in.
// `defines` receives, in order, the names of the captures the pattern makes.
std::string compile(const std::string& pattern, const std::vector<std::pair<std::string, std::string>>& captured,
                    std::vector<std::string>& defines)
{
    std::string regex;
    std::size_t at = 0;
    while (at < pattern.size()) {
        if (pattern.compare(at, 2, "{{") == 0) {
            const std::size_t end = pattern.find("}}", at + 2);
            regex += "(?:" + pattern.substr(at + 2, end - at - 2) + ")";
            at = end + 2;
        } else if (pattern.compare(at, 2, "[[") == 0) {
            const std::size_t end = pattern.find("]]", at + 2);
            const std::string inside = pattern.substr(at + 2, end - at - 2);
            const std::size_t colon = inside.find(':');
            if (colon != std::string::npos) {
                defines.push_back(inside.substr(0, colon));
                regex += "(" + inside.substr(colon + 1) + ")";
            } else {
                const auto found = std::find_if(captured.begin(), captured.end(),
                                                [&](const auto& entry) { return entry.first == inside; });
                if (found == captured.end()) {
                    ADD_FAILURE() << "pattern uses [[" << inside << "]] before capturing it: " << pattern;
                    regex += "(?!)";
                } else {
                    regex += escape_regex(found->second);
                }
            }
            at = end + 2;
        } else {
            const std::size_t next = std::min(pattern.find("{{", at), pattern.find("[[", at));
            const std::size_t stop = next == std::string::npos ? pattern.size() : next;
            regex += escape_regex(pattern.substr(at, stop - at));
            at = stop;
        }
    }
    return regex;
}

struct Directive {
    enum Kind { Check, Next, Not } kind;
    std::string pattern;
};

std::vector<Directive> directives(const std::string& checks, const std::vector<std::string>& prefixes)
{
    std::vector<Directive> parsed;
    std::istringstream lines(checks);
    std::string line;
    while (std::getline(lines, line)) {
        for (const std::string& prefix : prefixes) {
            for (const auto& [suffix, kind] : {std::pair{": ", Directive::Check}, std::pair{"-NEXT: ", Directive::Next},
                                               std::pair{"-NOT: ", Directive::Not}}) {
                const std::string head = prefix + suffix;
                if (line.rfind(head, 0) == 0) {
                    parsed.push_back({kind, line.substr(head.size())});
                }
            }
        }
    }
    return parsed;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Checks `report` against `checks`; every mismatch is a test failure that
// shows the report.
void file_check(const std::string& report, const std::string& checks, const std::vector<std::string>& prefixes)
{
    const std::vector<std::string> lines = split_lines(report);
    std::vector<std::pair<std::string, std::string>> captured;
    std::vector<std::string> pending_not; // patterns not to appear before the next match
    std::size_t cursor = 0;               // first line not yet consumed

    const auto check_nots = [&](std::size_t until) {
        for (const std::string& pattern : pending_not) {
            std::vector<std::string> defines;
            const std::regex regex(compile(pattern, captured, defines));
            for (std::size_t i = cursor; i < until; ++i) {
                if (std::regex_search(lines[i], regex)) {
                    ADD_FAILURE() << "CHECK-NOT: " << pattern << "\nmatched line " << i + 1 << ": " << lines[i]
                                  << "\nin report:\n"
                                  << report;
                }
            }
        }
        pending_not.clear();
    };

    const std::vector<Directive> parsed = directives(checks, prefixes);
    EXPECT_FALSE(parsed.empty()) << "no checks for prefixes in:\n" << checks;
    for (const Directive& directive : parsed) {
        if (directive.kind == Directive::Not) {
            pending_not.push_back(directive.pattern);
            continue;
        }
        std::vector<std::string> defines;
        const std::regex regex(compile(directive.pattern, captured, defines));
        const std::size_t last = directive.kind == Directive::Next ? std::min(cursor + 1, lines.size()) : lines.size();
        std::optional<std::size_t> hit;
        std::smatch match;
        for (std::size_t i = cursor; i < last && !hit; ++i) {
            if (std::regex_search(lines[i], match, regex)) {
                hit = i;
            }
        }
        if (!hit) {
            ADD_FAILURE() << (directive.kind == Directive::Next ? "CHECK-NEXT: " : "CHECK: ") << directive.pattern
                          << "\nnot found from line " << cursor + 1 << " of report:\n"
                          << report;
            return;
        }
        check_nots(*hit);
        for (std::size_t i = 0; i < defines.size(); ++i) {
            captured.emplace_back(defines[i], match[i + 1]);
        }
        cursor = *hit + 1;
    }
    check_nots(lines.size());
}

std::string strip_colours(const std::string& text)
{
    static const std::regex escape("\x1b\\[[0-9;]*m");
    return std::regex_replace(text, escape, "");
}

std::string substitute(std::string text, const std::string& temp)
{
    for (const auto& [from, to] : {std::pair{std::string("%p"), kProgram}, std::pair{std::string("%t"), temp}}) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

std::vector<std::string> substitute(const std::vector<std::string>& texts, const std::string& temp)
{
    std::vector<std::string> substituted;
    substituted.reserve(texts.size());
    for (const std::string& text : texts) {
        substituted.push_back(substitute(text, temp));
    }
    return substituted;
}

// --- The table's one test ---------------------------------------------------

class UnderChecker : public OutsideChecker, public ::testing::WithParamInterface<Checker> {};

TEST_P(UnderChecker, SeesOneBlockOf128BytesReleasedOnceAndNothingWrong)
{
    const Checker& checker = GetParam();
    if (const std::string missing = missing_tool(checker.tools); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    TempDir dir;
    const std::string temp = dir.file("report");

    Options options;
    options.wrapper = substitute(checker.command, temp);
    options.extra_env = substitute(checker.env, temp);
    const Result result = run(options);
    EXPECT_TRUE(exited_with(result, 0)) << describe(result);
    EXPECT_EQ(result.out, kExpectedOutput);

    std::string then_out;
    if (!checker.then.empty()) {
        Options then;
        then.run_program = false;
        then.wrapper = substitute(checker.then, temp);
        const Result followed = run(then);
        EXPECT_TRUE(exited_with(followed, 0) || exited_with(followed, 1)) << describe(followed);
        then_out = followed.out;
    }

    std::string report;
    for (const std::string& source : checker.report) {
        if (source == "<stderr>") {
            report += result.err;
        } else if (source == "<then>") {
            report += then_out;
        } else {
            const std::string path = substitute(source, temp);
            EXPECT_EQ(::access(path.c_str(), R_OK), 0) << "no report at " << path << "\n" << describe(result);
            report += read_file(path);
        }
        if (!report.empty() && report.back() != '\n') {
            report += '\n';
        }
    }
    report = strip_colours(report);

    file_check(report, checker.checks, {"CHECK", kStaticRuntime ? "STATIC" : "SHARED"});
    for (const std::string& pattern : checker.never) {
        EXPECT_EQ(report.find(pattern), std::string::npos) << "report shows \"" << pattern << "\":\n" << report;
    }
}

INSTANTIATE_TEST_SUITE_P(Checkers, UnderChecker, ::testing::ValuesIn(checkers()),
                         [](const ::testing::TestParamInfo<Checker>& param_info) { return param_info.param.name; });

// --- The checker that needs a report of its own to be read ------------------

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
