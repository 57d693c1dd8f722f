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

set(heapmark_fault_programs "")
foreach(id IN LISTS heapmark_fault_ids)
  heapmark_kit_program(heapmark_fault_${id} "${heapmark_faults_dir}/src/${id}.cpp" faults ${id})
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
