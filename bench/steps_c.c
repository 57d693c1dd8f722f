/* Floor for the start-up benchmark: heapmark's five steps in C (two printf
 * calls around one malloc/free pair), so that what the C++ runtime adds is
 * measured against a program that also sets up stdio and the heap. */
#include <stdio.h>
#include <stdlib.h>

int main(void)
{
    printf("begin app1");
    /* Through a volatile pointer, so that the compiler keeps the pair. */
    char* volatile block = malloc(128);
    free(block);
    printf("begin app2");
    return 0;
}
