// Preloaded with the C library's malloc debugging library: switches its
// allocation trace on before the program's main runs. The trace goes to the
// file named by MALLOC_TRACE, which the `mtrace` script then reads.

#include <mcheck.h>

namespace {

[[gnu::constructor]] void start_tracing()
{
    mtrace();
}

} // namespace
