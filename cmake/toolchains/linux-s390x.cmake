# IBM Z, big-endian GNU/Linux (Debian s390x), built with Debian's
# s390x-linux-gnu cross compiler, run under qemu-s390x-static.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(heapmark_triplet s390x-linux-gnu)
set(heapmark_qemu qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
