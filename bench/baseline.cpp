// Baseline for the start-up benchmark: the five steps written the obvious
// way. The build keeps its allocation with a compiler flag instead of in the
// source, so this is what the C++ runtime's start-up alone costs.
#include <cstdio>

int main()
{
    std::printf("begin app1");
    char* block = new char[128];
    delete[] block;
    std::printf("begin app2");
    return 0;
}
