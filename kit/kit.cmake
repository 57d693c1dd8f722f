# heapmark-check in the build tree: build/<preset>/heapmark-check, which runs
# a checker on this build's clean program and faults (kit/faults.cmake) with
# nothing installed. The clean program it runs is built like the faults, from
# src/main.cpp with a first comment line, so that its debugging information
# names a file of its own and not the installed program's (both go into a
# debug-symbol package, which find a program's by its build ID).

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

# The runs' way into a /tmp of their own (kit/private_tmp.cpp): a tool of the
# command's, built plainly, whatever the preset does to the program.
add_executable(heapmark_private_tmp "${CMAKE_CURRENT_LIST_DIR}/private_tmp.cpp")
target_compile_features(heapmark_private_tmp PRIVATE cxx_std_17)
# Two checkouts of a commit build the same bytes, as the programs do.
target_compile_options(heapmark_private_tmp PRIVATE
  "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
set_target_properties(heapmark_private_tmp PROPERTIES OUTPUT_NAME private-tmp CXX_EXTENSIONS OFF
  RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tools")

# heapmark_kit_layout(OUTPUT_DIR PACKAGE CLEAN FAULT TWIN PROBE PROBE_TWIN NEUTRAL SOURCES KIT PRIVATE_TMP):
# writes the layout file (heapmark_check_layout.json) by which a copy of the
# command finds its package and its files, paths absolute or relative to
# OUTPUT_DIR; the build templates hold {id} where a fault's or probe's name goes.
function(heapmark_kit_layout output_dir package clean fault twin probe probe_twin neutral sources kit private_tmp)
  set(json "{\n  \"version\": \"${PROJECT_VERSION}\"")
  foreach(key package clean fault twin probe probe_twin neutral sources kit private_tmp)
    string(REPLACE "\\" "\\\\" value "${${key}}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(APPEND json ",\n  \"${key}\": \"${value}\"")
  endforeach()
  file(GENERATE OUTPUT "${output_dir}/heapmark_check_layout.json" CONTENT "${json}\n}\n")
endfunction()

# Where the faults' own twins and the probes are built (kit/faults.cmake).
set(heapmark_twins_dir "${PROJECT_BINARY_DIR}/tests/intact")
set(heapmark_probes_dir "${PROJECT_BINARY_DIR}/tests/probe-faults")
set(heapmark_probe_twins_dir "${PROJECT_BINARY_DIR}/tests/probe-intact")

# The build tree's copy: the launcher beside its layout file, the package
# read from the source tree.
set(heapmark_kit_launcher "${CMAKE_CURRENT_LIST_DIR}/heapmark-check")
configure_file("${heapmark_kit_launcher}" "${PROJECT_BINARY_DIR}/heapmark-check" COPYONLY)
heapmark_kit_layout("${PROJECT_BINARY_DIR}" "${CMAKE_CURRENT_LIST_DIR}" "$<TARGET_FILE:heapmark_kit_clean>"
  "${heapmark_faults_dir}/{id}/heapmark" "${heapmark_twins_dir}/{id}/heapmark" "${heapmark_probes_dir}/{id}/heapmark"
  "${heapmark_probe_twins_dir}/{id}/heapmark" "$<TARGET_FILE:heapmark_neutral>" "${PROJECT_SOURCE_DIR}/src"
  "${PROJECT_SOURCE_DIR}/kit" "$<TARGET_FILE:heapmark_private_tmp>")
