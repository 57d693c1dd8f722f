// Allocation probe, preloaded into heapmark by the tests (LD_PRELOAD).
//
// It appends one line per event to the file named by HEAPMARK_PROBE_LOG:
//
//   printf <format>        a call to printf, logged on entry
//   printf-done            that call returned
//   new[] <size> <ptr>     global array / single-object operator new
//   new <size> <ptr>
//   delete[] <ptr>         global array / single-object operator delete
//   delete <ptr>           (sized forms log the size after the pointer)
//   malloc <size> <ptr>    the C library's allocator underneath them
//   free <ptr>
//   written <ptr> <offset> a byte of the block itself was written
//   overrun <ptr> <offset> a byte past the end of the block was written
//
// An operator new line follows the line of the malloc it made. Pointers are
// written in hex, a failed allocation as 0. With
// HEAPMARK_PROBE_FAIL_SIZE=N, the first malloc of exactly N bytes made after
// the first printf has returned fails, which is how the tests starve the
// program's own block without touching the allocations of the start-up. Only
// that one fails: the C++ runtime then allocates the std::bad_alloc it
// throws, and that object may be just as large (128 bytes on s390x). Blocks
// obtained after the first printf has returned are handed out filled with a
// known byte and carry a guard past their end; both are checked when they are
// freed.
//
// The operator new family is only seen where the program calls into a shared
// C++ runtime; a program linked with the runtime statically binds those calls
// inside itself, and the probe then sees the malloc and free beneath them.

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <unistd.h>

// The C library's allocator beneath the public malloc and free this probe replaces.
// NOLINTBEGIN(bugprone-reserved-identifier): these are the C library's own names
extern "C" void* __libc_malloc(std::size_t size) noexcept;
extern "C" void __libc_free(void* ptr) noexcept;
// NOLINTEND(bugprone-reserved-identifier)

namespace {

bool startup_done = false;

int log_fd()
{
    static int fd = -2;
    if (fd == -2) {
        const char* path = std::getenv("HEAPMARK_PROBE_LOG");
        fd = path != nullptr ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    }
    return fd;
}

// Formatting must not allocate, so lines are built by hand on the stack.
class Line {
  public:
    explicit Line(const char* event) { text(event); }

    Line& text(const char* s)
    {
        const std::size_t n = std::strlen(s);
        const std::size_t room = buffer_.size() - 1 - length_;
        const std::size_t take = n < room ? n : room;
        std::memcpy(buffer_.data() + length_, s, take);
        length_ += take;
        return *this;
    }

    Line& number(std::size_t value) { return digits(value, 10); }

    Line& pointer(const void* ptr)
    {
        text(" ");
        return ptr == nullptr ? text("0") : digits(reinterpret_cast<std::size_t>(ptr), 16);
    }

    Line& size(std::size_t value) { return text(" ").number(value); }

    void write()
    {
        const int fd = log_fd();
        if (fd < 0) {
            return;
        }
        buffer_[length_++] = '\n';
        const int saved_errno = errno;
        const ssize_t ignored = ::write(fd, buffer_.data(), length_);
        static_cast<void>(ignored);
        errno = saved_errno;
    }

  private:
    Line& digits(std::size_t value, unsigned base)
    {
        std::array<char, 32> reversed{};
        std::size_t count = 0;
        do {
            reversed[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0);
        std::array<char, 33> forward{};
        for (std::size_t i = 0; i < count; ++i) {
            forward[i] = reversed[count - 1 - i];
        }
        return text(forward.data());
    }

    std::array<char, 512> buffer_{};
    std::size_t length_ = 0;
};

bool should_fail(std::size_t size)
{
    static bool failed_once = false;
    if (!startup_done || failed_once) {
        return false;
    }
    const char* fail = std::getenv("HEAPMARK_PROBE_FAIL_SIZE");
    failed_once = fail != nullptr && std::strtoull(fail, nullptr, 10) == size;
    return failed_once;
}

// The standard allocation loop: retry through the new-handler, else throw.
void* allocate(const char* event, std::size_t size)
{
    for (;;) {
        void* ptr = std::malloc(size == 0 ? 1 : size);
        Line(event).size(size).pointer(ptr).write();
        if (ptr != nullptr) {
            return ptr;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        handler();
    }
}

// Blocks obtained once the first printf has returned (the program's own,
// not the start-up's) are filled with a known byte and get a guard of another
// known byte past their end, checked when they are freed: a write into the
// block or past its end shows up in the log. The fill is not zero, so a
// program that zeroes or initialises its block is caught as well.
struct Guarded {
    void* ptr;
    std::size_t size;
};
constexpr std::size_t kGuardSize = 16;
constexpr unsigned char kGuardByte = 0xA5;
constexpr unsigned char kFillByte = 0x5A;
std::array<Guarded, 16> guarded{};

void guard(void* ptr, std::size_t size)
{
    for (Guarded& slot : guarded) {
        if (slot.ptr == nullptr) {
            slot = {ptr, size};
            std::memset(ptr, kFillByte, size);
            std::memset(static_cast<unsigned char*>(ptr) + size, kGuardByte, kGuardSize);
            return;
        }
    }
}

void check_guard(void* ptr)
{
    for (Guarded& slot : guarded) {
        if (slot.ptr == ptr) {
            const unsigned char* body = static_cast<unsigned char*>(ptr);
            for (std::size_t i = 0; i < slot.size; ++i) {
                if (body[i] != kFillByte) {
                    Line("written").pointer(ptr).size(i).write();
                    break;
                }
            }
            const unsigned char* tail = body + slot.size;
            for (std::size_t i = 0; i < kGuardSize; ++i) {
                if (tail[i] != kGuardByte) {
                    Line("overrun").pointer(ptr).size(i).write();
                    break;
                }
            }
            slot = {};
            return;
        }
    }
}

} // namespace

extern "C" void* malloc(std::size_t size) noexcept
{
    if (should_fail(size)) {
        Line("malloc").size(size).pointer(nullptr).write();
        errno = ENOMEM;
        return nullptr;
    }
    void* ptr = __libc_malloc(startup_done ? size + kGuardSize : size);
    if (ptr != nullptr && startup_done) {
        guard(ptr, size);
    }
    Line("malloc").size(size).pointer(ptr).write();
    return ptr;
}

extern "C" void free(void* ptr) noexcept
{
    if (ptr != nullptr) {
        check_guard(ptr);
        Line("free").pointer(ptr).write();
    }
    __libc_free(ptr);
}

extern "C" int printf(const char* format, ...)
{
    Line("printf ").text(format).write();
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start initialised it; the analyzer loses track here
    const int result = std::vprintf(format, args);
    va_end(args);
    startup_done = true;
    Line("printf-done").write();
    return result;
}

void* operator new(std::size_t size)
{
    return allocate("new", size);
}
void* operator new[](std::size_t size)
{
    return allocate("new[]", size);
}

void operator delete(void* ptr) noexcept
{
    Line("delete").pointer(ptr).write();
    std::free(ptr);
}

void operator delete[](void* ptr) noexcept
{
    Line("delete[]").pointer(ptr).write();
    std::free(ptr);
}

void operator delete(void* ptr, std::size_t size) noexcept
{
    Line("delete").pointer(ptr).size(size).write();
    std::free(ptr);
}

void operator delete[](void* ptr, std::size_t size) noexcept
{
    Line("delete[]").pointer(ptr).size(size).write();
    std::free(ptr);
}
