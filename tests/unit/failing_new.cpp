// Linked beside the unchanged src/main.cpp into a test-only program that
// meets a free store with nothing to give: its operator new[] refuses the
// program's 128-byte request the way a full heap would. Where no allocator
// can be preloaded (a Windows program), this is how the tests reach
// heapmark's out-of-memory path.

#include <cstddef>
#include <cstdlib>
#include <new>

void* operator new[](std::size_t size)
{
    if (size == 128) {
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

void operator delete[](void* block) noexcept
{
    std::free(block);
}

void operator delete[](void* block, std::size_t /*size*/) noexcept
{
    std::free(block);
}
