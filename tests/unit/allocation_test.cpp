// The one allocation, as the preloaded probe (probe.cpp) sees it: which
// calls reach the free store between the two markers, in what order, and
// what happens when the free store has nothing to give.

#include "child.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace heapmark {
namespace {

using Allocation = PreloadedAllocator;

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

// Each event with the block's own address replaced by "block", so that a run
// compares against a fixed list whatever address the allocator chose.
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

TEST_F(Allocation, OneUntouchedArrayBlockOf128BytesReleasedOnceBetweenTheMarkers)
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
    // free beneath are what remains visible (valgrind's trace still tells the
    // array form apart). A write into the block or past its end would show
    // up here as a "written" or "overrun" event before the free.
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
    // The probe fails the first request of 128 bytes after the first marker
    // and no other: the std::bad_alloc thrown for it is allocated too, and on
    // some targets (s390x) it is itself 128 bytes.
    std::vector<Event> failures;
    for (auto event = done + 1; event != probed.events.end(); ++event) {
        if (event->kind == "delete" || event->kind == "delete[]") {
            ADD_FAILURE() << "released after the failed allocation: " << event->line;
        }
        if ((event->kind == "malloc" || event->kind == "new[]" || event->kind == "new") && event->arg == "128" &&
            event->ptr == "0") {
            failures.push_back(*event);
        }
    }
    EXPECT_EQ(shapes(failures, "-"), expected) << join(probed.events);
}

// --- Out of memory as the system causes it -----------------------------------

// Under a limit on its address space (ulimit -v) the program meets real
// exhaustion, which strikes the runtimes' start-up blocks as well as its own:
// when the heap cannot grow, stdio gets no buffer and writes the first marker
// unbuffered, and the C++ runtime may have no room for the exception object
// either. Every limit must end one of three ways, sorted here.
enum class Outcome { Complete, BeforeMain, OutOfMemory, Unexpected };

Outcome classify(const Result& result)
{
    if (exited_with(result, 0) && result.out == kExpectedOutput && result.err.empty()) {
        return Outcome::Complete;
    }
    // The dynamic loader cannot map a library or its TLS (it says so, status
    // 127), or the kernel gives up inside execve (SIGSEGV, no word at all).
    if (result.out.empty() &&
        ((exited_with(result, 127) && !result.err.empty()) || (killed_by(result, SIGSEGV) && result.err.empty()))) {
        return Outcome::BeforeMain;
    }
    // libstdc++ ends with no exception object when even its emergency pool
    // could not be set up; libc++abi keeps a static reserve for it.
    static const std::regex libstdcxx_terminate(R"re(terminate called (without an active exception|)re"
                                                R"re(after throwing an instance of 'std::bad_alloc'\n)re"
                                                R"re(  what\(\):  std::bad_alloc)\n)re");
    static const std::regex libcxx_terminate(
        R"re(libc\+\+abi: terminating( with uncaught exception of type std::bad_alloc: std::bad_alloc)?\n)re");
    if (killed_by(result, SIGABRT) && (result.out.empty() || result.out == kFirstMarker) &&
        std::regex_match(result.err, kLibcxx ? libcxx_terminate : libstdcxx_terminate)) {
        return Outcome::OutOfMemory;
    }
    return Outcome::Unexpected;
}

TEST(AddressSpaceLimit, EveryLimitCompletesOrFailsBeforeMainOrTerminatesWithoutTheSecondMarker)
{
    if (kSanitized) {
        GTEST_SKIP() << "a sanitizer runtime reserves terabytes of address space for its shadow memory at "
                        "start-up: it cannot run under a small address-space limit";
    }
    if (!kRunPrefix.empty()) {
        GTEST_SKIP() << "under an address-space limit the emulator's own needs, not the program's, decide how a run "
                        "ends, under "
                     << run_prefix_text();
    }
    constexpr unsigned long long kPage = 4096;
    std::vector<unsigned long long> out_of_memory_kib; // the limits that took that path
    int first_marker_written = 0;
    const auto run_limited = [&](unsigned long long pages) {
        Options options;
        options.address_space_limit = pages * kPage;
        const Result result = run(options);
        const Outcome outcome = classify(result);
        EXPECT_TRUE(outcome != Outcome::Unexpected) << "limit " << pages * kPage << " bytes: " << describe(result);
        if (outcome == Outcome::OutOfMemory) {
            out_of_memory_kib.push_back(pages * kPage / 1024);
            first_marker_written += result.out == kFirstMarker ? 1 : 0;
        }
        return outcome;
    };

    // The lowest limit that lets the run complete, by bisection below 1 GiB,
    // which any build completes under; then limit by limit downwards from it
    // until the loader fails, through every limit that reaches main but not
    // the end.
    unsigned long long low = 0;
    unsigned long long high = (1ULL << 30) / kPage;
    ASSERT_TRUE(run_limited(high) == Outcome::Complete) << "no complete run under a 1 GiB limit";
    while (high - low > 1) {
        const unsigned long long middle = low + (high - low) / 2;
        (run_limited(middle) == Outcome::Complete ? high : low) = middle;
    }
    bool reached_loader_failure = false;
    for (unsigned long long pages = high - 1; pages > 0 && high - pages <= 1024 && !reached_loader_failure; --pages) {
        reached_loader_failure = run_limited(pages) == Outcome::BeforeMain;
    }
    EXPECT_TRUE(reached_loader_failure) << "no limit within 4 MiB below " << high * 4 << " KiB failed in the loader";
    EXPECT_GT(first_marker_written, 0) << "no limit between the loader's needs and a complete run (" << high * 4
                                       << " KiB) took the out-of-memory path with the first marker written";
    if (!out_of_memory_kib.empty()) {
        const auto [lowest, highest] = std::minmax_element(out_of_memory_kib.begin(), out_of_memory_kib.end());
        std::cout << "completes from " << high * kPage / 1024 << " KiB; " << out_of_memory_kib.size()
                  << " runs between " << *lowest << " and " << *highest << " KiB took the out-of-memory path, "
                  << first_marker_written << " of them with the first marker written\n";
    }
}

} // namespace
} // namespace heapmark
