# 64-bit little-endian MIPS GNU/Linux, n64 ABI (Debian mips64el), built with
# Debian's mips64el-linux-gnuabi64 cross compiler, run under
# qemu-mips64el-static.
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(heapmark_triplet mips64el-linux-gnuabi64)
set(heapmark_qemu qemu-mips64el-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
