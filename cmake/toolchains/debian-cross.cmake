# Shared by the linux-* toolchain files: a Debian cross compiler for the
# triplet named by heapmark_triplet, its C library under /usr/<triplet>, and
# qemu-user's static emulator (heapmark_qemu) to run what it builds. The
# static emulator is the one to use: it hands its whole environment
# (LD_PRELOAD, LD_TRACE_LOADED_OBJECTS ...) to the target's own loader,
# where the dynamic one's host loader would act on it first.
set(CMAKE_SYSTEM_NAME Linux)
find_program(heapmark_cross_compiler ${heapmark_triplet}-g++ NO_CACHE)
if(NOT heapmark_cross_compiler)
  message(FATAL_ERROR "No ${heapmark_triplet}-g++: install the Debian package g++-${heapmark_triplet}")
endif()
set(CMAKE_CXX_COMPILER ${heapmark_cross_compiler})
set(CMAKE_CROSSCOMPILING_EMULATOR ${heapmark_qemu} -L /usr/${heapmark_triplet})

set(CMAKE_FIND_ROOT_PATH /usr/${heapmark_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
