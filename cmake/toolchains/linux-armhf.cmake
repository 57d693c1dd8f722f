# 32-bit Arm, hard-float GNU/Linux (Debian armhf), built with Debian's
# arm-linux-gnueabihf cross compiler, run under qemu-arm-static.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(heapmark_triplet arm-linux-gnueabihf)
set(heapmark_qemu qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
