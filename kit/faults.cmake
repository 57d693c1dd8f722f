# The program's own faults, built on purpose (kit/faults.py says which and
# how): each is src/main.cpp with one edit, compiled and linked exactly as the
# program, into tests/faults/<id>/heapmark of the build. An edit that no longer
# applies fails the configure, naming the fault. The checker cases' verdicts
# are checked on them, and heapmark-check runs a checker on them (kit/kit.cmake).
#
# Sets heapmark_faults_dir, and heapmark_fault_programs: "<id>=<path>" for each fault.

find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(heapmark_faults_dir "${PROJECT_BINARY_DIR}/tests/faults")
execute_process(
  COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_LIST_DIR}/faults.py" generate
          "${PROJECT_SOURCE_DIR}/src/main.cpp" "${heapmark_faults_dir}/src"
  OUTPUT_VARIABLE fault_ids ERROR_VARIABLE fault_error RESULT_VARIABLE fault_result)
if(NOT fault_result EQUAL 0)
  message(FATAL_ERROR "The program's faults cannot be built: ${fault_error}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/src/main.cpp" "${CMAKE_CURRENT_LIST_DIR}/faults.py")

string(REGEX REPLACE "\n$" "" fault_ids "${fault_ids}")
string(REPLACE "\n" ";" fault_ids "${fault_ids}")
set(heapmark_fault_ids ${fault_ids})
set(heapmark_fault_programs "")
foreach(id IN LISTS fault_ids)
  add_executable(heapmark_fault_${id} "${heapmark_faults_dir}/src/${id}.cpp")
  heapmark_program_settings(heapmark_fault_${id})
  # The program's own file name, so that a checker names a fault alike.
  set_target_properties(heapmark_fault_${id} PROPERTIES
    OUTPUT_NAME heapmark RUNTIME_OUTPUT_DIRECTORY "${heapmark_faults_dir}/${id}")
  list(APPEND heapmark_fault_programs "${id}=$<TARGET_FILE:heapmark_fault_${id}>")
endforeach()
