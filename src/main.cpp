// heapmark: a known-clean run for heap checkers. It writes "begin app1",
// obtains one 128-byte array from the free store and releases it once,
// writes "begin app2" and exits 0. It reads no input at all.

#include <cstdio>

// The parameters are the hosted start-up's full form; none of them is read.
int main(int /*argc*/, char* /*argv*/[], char* /*envp*/[])
{
    std::printf("begin app1");

    // The whole point of the program is that this allocation reaches the free
    // store, yet a new[]/delete[] pair whose block is never used may be
    // removed by an optimising compiler. Routing the pointer through a
    // volatile object makes its value observable, so the block has to exist;
    // the elements themselves are never touched.
    char* volatile block = new char[128];
    delete[] block;

    std::printf("begin app2");
    return 0;
}
