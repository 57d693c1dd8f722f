# 32-bit Arm, soft-float calling convention GNU/Linux (Debian armel), built
# with Debian's arm-linux-gnueabi cross compiler, run under qemu-arm-static.
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(heapmark_triplet arm-linux-gnueabi)
set(heapmark_qemu qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
