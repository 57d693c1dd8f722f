/* Floor for the start-up benchmark: the same 20 bytes from C, in one write. */
#include <unistd.h>

int main(void)
{
    return write(1, "begin app1begin app2", 20) == 20 ? 0 : 1;
}
