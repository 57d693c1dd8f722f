# heapmark-check in the build tree: build/<preset>/heapmark-check, which runs
# a checker on this build's clean program and faults (kit/faults.cmake) with
# nothing installed. The clean program it runs is built like the faults, from
# src/main.cpp with a first comment line, so that its debugging information
# names a file of its own and not the installed program's (both go into a
# debug-symbol package, which find a program's by its build ID).
#
# heapmark_kit_copy(OUTPUT CLEAN FAULT SOURCES KIT): writes a copy of the
# command that finds its files there, paths absolute or relative to OUTPUT's
# directory; FAULT holds {id} where a fault's id goes.

set(heapmark_kit_clean_source "${heapmark_faults_dir}/src/clean.cpp")
file(READ "${PROJECT_SOURCE_DIR}/src/main.cpp" heapmark_main_source)
set(heapmark_clean_text "// Built from src/main.cpp, unchanged: the clean program of heapmark-check.\n${heapmark_main_source}")
if(EXISTS "${heapmark_kit_clean_source}")
  file(READ "${heapmark_kit_clean_source}" heapmark_clean_old)
else()
  set(heapmark_clean_old "")
endif()
if(NOT heapmark_clean_old STREQUAL heapmark_clean_text)
  file(WRITE "${heapmark_kit_clean_source}" "${heapmark_clean_text}")
endif()
add_executable(heapmark_kit_clean "${heapmark_kit_clean_source}")
heapmark_program_settings(heapmark_kit_clean)
set_target_properties(heapmark_kit_clean PROPERTIES
  OUTPUT_NAME heapmark RUNTIME_OUTPUT_DIRECTORY "${heapmark_faults_dir}/clean")

set(heapmark_kit_script "${CMAKE_CURRENT_LIST_DIR}/heapmark-check")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${heapmark_kit_script}")
file(READ "${heapmark_kit_script}" heapmark_kit_text)
set(heapmark_kit_begin "# --- where this copy finds its files: CMake writes each copy's own ---\n")
set(heapmark_kit_end "# --- end of where this copy finds its files ---\n")
string(FIND "${heapmark_kit_text}" "${heapmark_kit_begin}" heapmark_kit_at_begin)
string(FIND "${heapmark_kit_text}" "${heapmark_kit_end}" heapmark_kit_at_end)
if(heapmark_kit_at_begin LESS 0 OR heapmark_kit_at_end LESS heapmark_kit_at_begin)
  message(FATAL_ERROR "${heapmark_kit_script}: its block of where it finds its files is gone")
endif()
string(SUBSTRING "${heapmark_kit_text}" 0 ${heapmark_kit_at_begin} heapmark_kit_head)
string(SUBSTRING "${heapmark_kit_text}" ${heapmark_kit_at_end} -1 heapmark_kit_tail)

function(heapmark_kit_copy output clean fault sources kit)
  foreach(value clean fault sources kit)
    string(REPLACE "\\" "\\\\" ${value} "${${value}}")
    string(REPLACE "\"" "\\\"" ${value} "${${value}}")
  endforeach()
  file(GENERATE OUTPUT "${output}" CONTENT "${heapmark_kit_head}${heapmark_kit_begin}\
VERSION = \"${PROJECT_VERSION}\"
LAYOUT = {
    \"clean\": \"${clean}\",
    \"fault\": \"${fault}\",
    \"sources\": \"${sources}\",
    \"kit\": \"${kit}\",
}
${heapmark_kit_tail}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()

heapmark_kit_copy("${PROJECT_BINARY_DIR}/heapmark-check" "$<TARGET_FILE:heapmark_kit_clean>"
  "${heapmark_faults_dir}/{id}/heapmark" "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/kit")
