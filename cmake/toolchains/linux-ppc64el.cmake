# 64-bit little-endian POWER GNU/Linux (Debian ppc64el), built with Debian's
# powerpc64le-linux-gnu cross compiler, run under qemu-ppc64le-static.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(heapmark_triplet powerpc64le-linux-gnu)
set(heapmark_qemu qemu-ppc64le-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
