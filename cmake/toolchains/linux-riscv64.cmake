# 64-bit RISC-V GNU/Linux (Debian riscv64), built with Debian's
# riscv64-linux-gnu cross compiler, run under qemu-riscv64-static.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(heapmark_triplet riscv64-linux-gnu)
set(heapmark_qemu qemu-riscv64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
