# 32-bit little-endian MIPS GNU/Linux (Debian mipsel), built with Debian's
# mipsel-linux-gnu cross compiler, run under qemu-mipsel-static.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(heapmark_triplet mipsel-linux-gnu)
set(heapmark_qemu qemu-mipsel-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
