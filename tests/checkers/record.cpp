// Runs a command the way a checker case needs it, and writes what it did to
// one transcript for FileCheck, whatever its status:
//
//   status: 0                        (or "status: signal SIGABRT", "status: timeout")
//   stdout: 'begin app1begin app2'   (the bytes, as one Python string literal)
//   stderr:
//   <standard error, line by line>
//
//   record TRANSCRIPT COMMAND...
//
// Exits 0 once the transcript is written: the status is the transcript's to
// report, so that a case can declare a crash as well as a clean exit.
// Standard input is /dev/null. A run that takes longer than 120 s is killed.
// A command that cannot be started writes no transcript: record says why and
// exits 127, which fails the case's step.
//
// It is a program, not a script, because a case's faults test starts it once
// for every run: an interpreter's start-up cost more CPU than most of the
// runs it recorded. The transcripts are read back as Python literals
// (tools/heapmark_tools/recordings.py): standard output is written as Python's
// repr() writes the text decoded from UTF-8 with backslashreplace, except
// that a character past ASCII is always escaped (the same string, read
// back); standard error is that text itself.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

constexpr int timeout_seconds = 120;

// A code point of the bytes decoded from UTF-8, or a byte of no valid
// sequence, which Python's backslashreplace writes as the four characters
// \xNN.
struct Unit {
    char32_t point;
    bool invalid;
    unsigned char byte;
};

std::vector<Unit> decode_utf8(const std::string& bytes)
{
    std::vector<Unit> text;
    size_t at = 0;
    while (at < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        size_t length = 0;
        char32_t point = 0;
        char32_t lowest = 0;
        if (lead < 0x80) {
            length = 1;
            point = lead;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            point = lead & 0x1f;
            lowest = 0x80;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            point = lead & 0x0f;
            lowest = 0x800;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            point = lead & 0x07;
            lowest = 0x10000;
        }
        bool valid = length != 0 && at + length <= bytes.size();
        for (size_t i = 1; valid && i < length; ++i) {
            const auto next = static_cast<unsigned char>(bytes[at + i]);
            valid = (next & 0xc0) == 0x80;
            point = (point << 6) | (next & 0x3f);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are errors
        // to Python's decoder, as to the standard.
        valid = valid && point >= lowest && point <= 0x10ffff && !(point >= 0xd800 && point <= 0xdfff);
        if (valid) {
            text.push_back({point, false, 0});
            at += length;
        } else {
            text.push_back({0, true, lead});
            at += 1;
        }
    }
    return text;
}

void append_utf8(std::string& out, char32_t point)
{
    if (point < 0x80) {
        out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (point >> 6)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3f)));
    } else if (point < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3f)));
    }
}

// A backslash, LETTER and VALUE in DIGITS lower-case hex digits: \xe9.
std::string hex_escape(char letter, unsigned long value, int digits)
{
    std::string out = {'\\', letter};
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out.push_back("0123456789abcdef"[(value >> shift) & 0xfU]);
    }
    return out;
}

// The decoded text as it is: a byte of no valid sequence as \xNN.
std::string backslash_replaced(const std::string& bytes)
{
    std::string out;
    for (const Unit& unit : decode_utf8(bytes)) {
        if (unit.invalid) {
            out += hex_escape('x', unit.byte, 2);
        } else {
            append_utf8(out, unit.point);
        }
    }
    return out;
}

// The decoded text as Python's repr() writes a str, quotes and all.
std::string python_literal(const std::string& bytes)
{
    // Single quotes, unless the text has one and no double quote.
    const bool has_single = bytes.find('\'') != std::string::npos;
    const bool has_double = bytes.find('"') != std::string::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (const Unit& unit : decode_utf8(bytes)) {
        const char32_t point = unit.point;
        if (unit.invalid) {
            // The four characters \xNN, whose backslash repr() escapes.
            out += "\\" + hex_escape('x', unit.byte, 2);
        } else if (point == static_cast<char32_t>(quote) || point == U'\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(point));
        } else if (point == U'\t') {
            out += "\\t";
        } else if (point == U'\n') {
            out += "\\n";
        } else if (point == U'\r') {
            out += "\\r";
        } else if (point < 0x20 || point == 0x7f) {
            out += hex_escape('x', point, 2);
        } else if (point < 0x7f) {
            out.push_back(static_cast<char>(point));
        } else if (point <= 0xff) {
            out += hex_escape('x', point, 2);
        } else if (point <= 0xffff) {
            out += hex_escape('u', point, 4);
        } else {
            out += hex_escape('U', point, 8);
        }
    }
    out.push_back(quote);
    return out;
}

std::string status_of(int wait_status)
{
    if (WIFSIGNALED(wait_status)) {
        const int number = WTERMSIG(wait_status);
        const char* name = sigabbrev_np(number);
        return name != nullptr ? std::string("signal SIG") + name : "signal " + std::to_string(number);
    }
    return std::to_string(WEXITSTATUS(wait_status));
}

double now()
{
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: record TRANSCRIPT COMMAND...\n", stderr);
        return 2;
    }
    const char* transcript = argv[1];
    int out_pipe[2];
    int err_pipe[2];
    int exec_pipe[2]; // the child's errno, where exec fails
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(exec_pipe, O_CLOEXEC) != 0) {
        std::perror("record: pipe");
        return 127;
    }
    const pid_t child = fork();
    if (child < 0) {
        std::perror("record: fork");
        return 127;
    }
    if (child == 0) {
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(out_pipe[1], STDOUT_FILENO) < 0 ||
            dup2(err_pipe[1], STDERR_FILENO) < 0) {
            const int error = errno;
            (void)!write(exec_pipe[1], &error, sizeof error);
            _exit(127);
        }
        execvp(argv[2], argv + 2);
        const int error = errno;
        (void)!write(exec_pipe[1], &error, sizeof error);
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(exec_pipe[1]);
    int exec_error = 0;
    ssize_t got = 0;
    do {
        got = read(exec_pipe[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    close(exec_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        waitpid(child, nullptr, 0);
        std::fprintf(stderr, "record: cannot run %s: %s\n", argv[2], std::strerror(exec_error));
        return 127;
    }

    // Both outputs to their end, or until the time is up: as with a run
    // that hangs, a process the command left behind with the pipes open
    // would keep them from ending.
    std::string outputs[2];
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    const double deadline = now() + timeout_seconds;
    bool timed_out = false;
    int open_pipes = 2;
    while (open_pipes > 0) {
        const double left = deadline - now();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        const int ready = poll(fds, 2, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            std::perror("record: poll");
            return 127;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                outputs[i].append(buffer, static_cast<size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    // The command itself may run on with its outputs closed: it too has
    // until the time is up.
    int wait_status = 0;
    while (!timed_out) {
        const pid_t ended = waitpid(child, &wait_status, WNOHANG);
        if (ended == child || (ended < 0 && errno != EINTR)) {
            break;
        }
        if (now() >= deadline) {
            timed_out = true;
            break;
        }
        const timespec pause{0, 2000000};
        nanosleep(&pause, nullptr);
    }
    if (timed_out) {
        kill(child, SIGKILL);
        while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
        }
    }
    const std::string status = timed_out ? "timeout" : status_of(wait_status);

    std::FILE* file = std::fopen(transcript, "w");
    if (file == nullptr) {
        std::fprintf(stderr, "record: cannot write %s: %s\n", transcript, std::strerror(errno));
        return 127;
    }
    const std::string err = backslash_replaced(outputs[1]);
    std::fprintf(file, "status: %s\n", status.c_str());
    std::fprintf(file, "stdout: %s\n", python_literal(outputs[0]).c_str());
    std::fputs("stderr:\n", file);
    std::fwrite(err.data(), 1, err.size(), file);
    if (!outputs[1].empty() && outputs[1].back() != '\n') {
        std::fputc('\n', file);
    }
    if (std::fclose(file) != 0) {
        std::fprintf(stderr, "record: cannot write %s: %s\n", transcript, std::strerror(errno));
        return 127;
    }
    return 0;
}
