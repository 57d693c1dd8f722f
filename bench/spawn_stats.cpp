// The start-up benchmark's measuring harness. Two modes:
//
//   spawn_stats wall ROUNDS PROGRAM...
//     Runs the programs in turn, one run each per round, standard output to
//     /dev/null, so that whatever the machine does meanwhile falls on all of
//     them alike. Each round starts one program further on (A B C, B C A,
//     C A B ...), so that neither a program's place in its round nor the
//     program run just before it stays the same from round to round. Prints,
//     for each program I, the median wall time of one run, and for each pair
//     I, J the 25th, 50th and 75th percentiles of the per-round ratio
//     time(I) / time(J):
//       median_us I US
//       ratio I J P25 P50 P75
//
//   spawn_stats rss RUNS PROGRAM
//     Prints the program's own peak resident set in KiB, the median of RUNS
//     runs. The kernel's own figure for a child (ru_maxrss) also counts the
//     process it was before exec, that is a copy of this harness, so instead
//     each run is stopped just before it exits and its VmHWM, which belongs to
//     the exec'd program alone, is read from /proc.
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ; // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace {

double quantile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    const double position = q * static_cast<double>(values.size() - 1);
    const auto below = static_cast<std::size_t>(position);
    const std::size_t above = std::min(below + 1, values.size() - 1);
    const double fraction = position - static_cast<double>(below);
    return values[below] + (values[above] - values[below]) * fraction;
}

// One run, standard output to /dev/null; its wall time in microseconds, or a
// negative number if it did not exit 0.
double timed_run(char* program, const posix_spawn_file_actions_t& actions)
{
    std::array<char*, 2> argv{program, nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

int wall(long rounds, std::vector<char*> programs)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

    constexpr long kWarmup = 20;
    std::vector<std::vector<double>> micros(programs.size());
    for (long round = -kWarmup; round < rounds; ++round) {
        const auto first = static_cast<std::size_t>(round + kWarmup) % programs.size();
        for (std::size_t k = 0; k < programs.size(); ++k) {
            const std::size_t i = (first + k) % programs.size();
            const double us = timed_run(programs[i], actions);
            if (us < 0) {
                std::fprintf(stderr, "%s did not run and exit 0\n", programs[i]);
                return 1;
            }
            if (round >= 0) {
                micros[i].push_back(us);
            }
        }
    }
    for (std::size_t i = 0; i < programs.size(); ++i) {
        std::printf("median_us %zu %.1f\n", i, quantile(micros[i], 0.5));
    }
    for (std::size_t i = 0; i < programs.size(); ++i) {
        for (std::size_t j = 0; j < programs.size(); ++j) {
            std::vector<double> ratios;
            ratios.reserve(micros[i].size());
            for (std::size_t round = 0; round < micros[i].size(); ++round) {
                ratios.push_back(micros[i][round] / micros[j][round]);
            }
            std::printf("ratio %zu %zu %.3f %.3f %.3f\n", i, j, quantile(ratios, 0.25), quantile(ratios, 0.5),
                        quantile(ratios, 0.75));
        }
    }
    return 0;
}

long vm_hwm_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + std::strlen("VmHWM:"), nullptr, 10);
        }
    }
    return -1;
}

// The program's peak resident set, read while it is stopped on its way out.
long traced_peak_rss_kib(char* program)
{
    const pid_t pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::array<char*, 2> argv{program, nullptr};
        execv(program, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0); // stopped by the exec
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    long peak = -1;
    while (waitpid(pid, &status, 0) == pid) {
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? peak : -1;
        }
        int deliver = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            peak = vm_hwm_kib(pid);
        } else if (WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP) {
            deliver = WSTOPSIG(status);
        }
        ptrace(PTRACE_CONT, pid, nullptr, deliver);
    }
    return -1;
}

int rss(long runs, char* program)
{
    std::vector<double> peaks;
    for (long run = 0; run < runs; ++run) {
        const long kib = traced_peak_rss_kib(program);
        if (kib < 0) {
            std::fprintf(stderr, "%s did not run and exit 0\n", program);
            return 1;
        }
        peaks.push_back(static_cast<double>(kib));
    }
    std::printf("%.0f\n", quantile(peaks, 0.5));
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc >= 4 && mode == "wall") {
        return wall(std::strtol(argv[2], nullptr, 10), std::vector<char*>(argv + 3, argv + argc));
    }
    if (argc == 4 && mode == "rss") {
        return rss(std::strtol(argv[2], nullptr, 10), argv[3]);
    }
    std::fprintf(stderr, "usage: %s wall ROUNDS PROGRAM... | rss RUNS PROGRAM\n", argv[0]);
    return 2;
}
