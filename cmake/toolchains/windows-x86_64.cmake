# 64-bit Windows, built with Debian's mingw-w64 cross compiler (against the
# system's msvcrt.dll) and run under wine64. Debian installs wine64 outside
# PATH, in /usr/lib/wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

find_program(heapmark_cross_compiler x86_64-w64-mingw32-g++ NO_CACHE)
if(NOT heapmark_cross_compiler)
  message(FATAL_ERROR "No x86_64-w64-mingw32-g++: install the Debian package g++-mingw-w64-x86-64")
endif()
set(CMAKE_CXX_COMPILER ${heapmark_cross_compiler})

find_program(heapmark_wine64 wine64 PATHS /usr/lib/wine NO_CACHE)
if(heapmark_wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${heapmark_wine64})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR wine64)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
