# The program's own faults, built on purpose (kit/faults.py says which and
# how): each is src/main.cpp with one edit, compiled and linked exactly as the
# program, into tests/faults/<id>/heapmark of the build. An edit that no longer
# applies fails the configure, naming the fault. The checker cases' verdicts
# are checked on them, and heapmark-check runs a checker on them (kit/kit.cmake).
#
# Beside them, built alike: each fault's clean twin where it is not the clean
# program (tests/intact/<id>/heapmark), and the probes that map where a checker
# stops looking around the block, with their clean twins
# (tests/probe-faults/<name>/heapmark, tests/probe-intact/<name>/heapmark), and
# the neutral control, busier than the clean program off the heap alone
# (tests/busier/heapmark).
#
# Sets heapmark_faults_dir; heapmark_fault_ids, heapmark_twin_ids and
# heapmark_probe_names; and "<id>=<path>" lists: heapmark_fault_programs,
# heapmark_twin_programs, heapmark_probe_programs and
# heapmark_probe_twin_programs; heapmark_neutral_program, the neutral
# control's path. heapmark_kit_targets names every target made here.

find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(heapmark_faults_dir "${PROJECT_BINARY_DIR}/tests/faults")
execute_process(
  COMMAND "${Python3_EXECUTABLE}" -B "${CMAKE_CURRENT_LIST_DIR}/faults.py" generate
          "${PROJECT_SOURCE_DIR}/src/main.cpp" "${heapmark_faults_dir}/src"
  OUTPUT_VARIABLE generated ERROR_VARIABLE fault_error RESULT_VARIABLE fault_result)
if(NOT fault_result EQUAL 0)
  message(FATAL_ERROR "The program's faults cannot be built: ${fault_error}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/src/main.cpp" "${CMAKE_CURRENT_LIST_DIR}/faults.py")

set(heapmark_fault_ids "")
set(heapmark_twin_ids "")
set(heapmark_probe_names "")
string(REGEX REPLACE "\n$" "" generated "${generated}")
string(REPLACE "\n" ";" generated "${generated}")
foreach(line IN LISTS generated)
  if(line MATCHES "^fault (.+)$")
    list(APPEND heapmark_fault_ids "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^needs ([^ ]+) (.+)$")
    list(APPEND heapmark_fault_needs_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  elseif(line MATCHES "^twin (.+)$")
    list(APPEND heapmark_twin_ids "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^probe (.+)$")
    list(APPEND heapmark_probe_names "${CMAKE_MATCH_1}")
  elseif(line STREQUAL "neutral")
  else()
    message(FATAL_ERROR "kit/faults.py generate printed a line it should not: ${line}")
  endif()
endforeach()

set(heapmark_kit_targets "")
# One build of the program from SOURCE: TARGET, as tests/<KIND>/<NAME>/heapmark.
function(heapmark_kit_program target source kind name)
  add_executable(${target} "${source}")
  heapmark_program_settings(${target})
  # The program's own file name, so that a checker names each build alike.
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME heapmark RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests/${kind}/${name}")
  set(heapmark_kit_targets ${heapmark_kit_targets} ${target} PARENT_SCOPE)
endfunction()

# What a fault's build needs beyond the program's (kit/faults.py NEEDS), for
# the fault and its twin alike: a thread library; and a vector that marks its
# unused capacity in an AddressSanitizer build, which libc++ does by itself
# and libstdc++ only with the macro defined.
include(CheckCXXSourceCompiles)
find_package(Threads)
set(CMAKE_REQUIRED_LIBRARIES Threads::Threads)
# A C++ runtime built without threads (mingw-w64's of the win32 thread model,
# Debian's default) has no std::thread at all.
check_cxx_source_compiles([[
#include <thread>
int main() { std::thread thread([]() {}); thread.join(); }
]] heapmark_has_std_thread)
unset(CMAKE_REQUIRED_LIBRARIES)
function(heapmark_fault_needs target id)
  foreach(need IN LISTS heapmark_fault_needs_${id})
    if(need STREQUAL "threads")
      target_link_libraries(${target} PRIVATE Threads::Threads)
      if(HEAPMARK_SANITIZE MATCHES "(^|,)undefined(,|$)" AND HEAPMARK_STATIC_RUNTIME
         AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # std::thread's state is polymorphic, and UBSan's check of dynamic
        # types needs libstdc++'s type information, which g++ links before
        # the static libubsan, not after: that one check is left out.
        target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
      endif()
    elseif(need STREQUAL "aligned-new")
      # The program's own standard, C++17, has it.
    elseif(need STREQUAL "vector-annotations")
      if(HEAPMARK_SANITIZE MATCHES "(^|,)address(,|$)" AND NOT HEAPMARK_LIBCXX)
        target_compile_definitions(${target} PRIVATE _GLIBCXX_SANITIZE_VECTOR=1)
      endif()
    else()
      message(FATAL_ERROR "kit/faults.py: the fault ${id} needs what this build does not know: ${need}")
    endif()
  endforeach()
endfunction()
# qemu-i386 7.2 never ends a program that starts a second thread with the
# cross compiler's own C library (-L /usr/i686-linux-gnu): the run hangs at
# the thread's start, every time, where the same program ends at once
# without -L.
set(heapmark_threads_hang OFF)
if(CMAKE_CROSSCOMPILING_EMULATOR MATCHES "qemu-i386")
  set(heapmark_threads_hang ON)
endif()
# The faults this build cannot make, or its emulator cannot run: they are
# not built, and its checker cases run none of them.
set(heapmark_unbuilt_faults "")
foreach(id IN LISTS heapmark_fault_ids)
  if("threads" IN_LIST heapmark_fault_needs_${id} AND (NOT heapmark_has_std_thread OR heapmark_threads_hang))
    list(APPEND heapmark_unbuilt_faults ${id})
  endif()
endforeach()
list(REMOVE_ITEM heapmark_fault_ids ${heapmark_unbuilt_faults})
list(REMOVE_ITEM heapmark_twin_ids ${heapmark_unbuilt_faults})

set(heapmark_fault_programs "")
foreach(id IN LISTS heapmark_fault_ids)
  heapmark_kit_program(heapmark_fault_${id} "${heapmark_faults_dir}/src/${id}.cpp" faults ${id})
  heapmark_fault_needs(heapmark_fault_${id} ${id})
  list(APPEND heapmark_fault_programs "${id}=$<TARGET_FILE:heapmark_fault_${id}>")
endforeach()
set(heapmark_twin_programs "")
set(heapmark_probe_programs "")
set(heapmark_probe_twin_programs "")
set(heapmark_neutral_program "")
# The part of a build that runs on another architecture or under wine
# (HEAPMARK_TARGET_FILES) needs the faults alone: its checker cases check the
# faults' verdicts, and nothing there judges a run against a twin or maps
# with the probes, which heapmark-check does natively.
if(HEAPMARK_TARGET_FILES)
  return()
endif()
foreach(id IN LISTS heapmark_twin_ids)
  heapmark_kit_program(heapmark_twin_${id} "${heapmark_faults_dir}/src/twins/${id}.cpp" intact ${id})
  heapmark_fault_needs(heapmark_twin_${id} ${id})
  list(APPEND heapmark_twin_programs "${id}=$<TARGET_FILE:heapmark_twin_${id}>")
endforeach()
foreach(name IN LISTS heapmark_probe_names)
  heapmark_kit_program(heapmark_probe_${name} "${heapmark_faults_dir}/src/probes/${name}.cpp" probe-faults ${name})
  heapmark_kit_program(heapmark_probe_twin_${name} "${heapmark_faults_dir}/src/probe-twins/${name}.cpp"
                       probe-intact ${name})
  list(APPEND heapmark_probe_programs "${name}=$<TARGET_FILE:heapmark_probe_${name}>")
  list(APPEND heapmark_probe_twin_programs "${name}=$<TARGET_FILE:heapmark_probe_twin_${name}>")
endforeach()
# The directory's name is as long as faults/ and intact/: a checker that
# counts instructions counts those spent reading the program's path.
heapmark_kit_program(heapmark_neutral "${heapmark_faults_dir}/src/neutral.cpp" busier "")
set(heapmark_neutral_program "$<TARGET_FILE:heapmark_neutral>")
