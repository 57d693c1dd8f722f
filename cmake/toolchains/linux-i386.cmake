# 32-bit x86 GNU/Linux (Debian i386), built with Debian's i686-linux-gnu cross
# compiler, run under qemu-i386-static.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(heapmark_triplet i686-linux-gnu)
set(heapmark_qemu qemu-i386-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
