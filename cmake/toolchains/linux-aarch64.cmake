# 64-bit Arm GNU/Linux (Debian arm64), built with Debian's aarch64-linux-gnu
# cross compiler, run under qemu-aarch64-static.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(heapmark_triplet aarch64-linux-gnu)
set(heapmark_qemu qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
