# The two judges of the checker cases' fault runs (tests/judges/judges.py):
# the cases' declared verdicts and heapmark-check's generic ones, on this
# build's faults, must agree cell by cell. Natively only: heapmark-check puts
# no emulator before the programs it starts. In the builds without a
# sanitizer (release, release-static, clang-libcxx-release,
# clang-libcxx-static: the four runtime kinds the cases' GENERIC lines were
# written for); on two cores it took 24-27 s, 33 s in release with the sanitizer
# cases (2026-12-15, machine C of bench/README.md), and 52 s in release with
# the nineteen faults, the new cases and hwasan (taskset -c 0,1, 1-minute load
# 1.8, 2026-12-15 07:53 UTC, same machine). It runs the cases side by
# side, one heapmark-check each, on every CPU (PROCESSORS tells ctest so).
if(heapmark_kit AND NOT HEAPMARK_RUN_PREFIX AND NOT HEAPMARK_SANITIZE)
  # The sanitizer cases, whose checker is a build of its own, are judged once,
  # in the build with the shared libstdc++, on heapmark-check's --build of
  # their GENERIC-BUILD line.
  set(judges_builds "")
  if(NOT HEAPMARK_STATIC_RUNTIME AND NOT HEAPMARK_LIBCXX)
    set(judges_builds --builds)
  endif()
  add_test(NAME judges/agree
           COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/judges/judges.py"
                   --heapmark-check "${PROJECT_BINARY_DIR}/heapmark-check" --lit "${HEAPMARK_LIT}"
                   --checkers "${CMAKE_CURRENT_BINARY_DIR}/checkers" ${judges_builds})
  # 77: no case can run in this build, which judges.py prints why.
  set_tests_properties(judges/agree PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 PROCESSORS 2)
endif()

# The maps the checker cases declare (# MAP: lines), measured by
# heapmark-check --map on the declared points (tests/judges/maps.py): in the
# build with the shared libstdc++ only, which the lines were measured on; the
# sanitizer case on heapmark-check's --build of its GENERIC-BUILD line. On two
# cores (taskset -c 0,1) it took 64 s with the six cases' 309 declared points
# (1-minute load 13.6, 2026-12-15 12:26 UTC) and 109 s under a load of 37.
if(heapmark_kit AND NOT HEAPMARK_RUN_PREFIX AND NOT HEAPMARK_SANITIZE AND NOT HEAPMARK_STATIC_RUNTIME
   AND NOT HEAPMARK_LIBCXX)
  add_test(NAME judges/maps
           COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/judges/maps.py"
                   --heapmark-check "${PROJECT_BINARY_DIR}/heapmark-check" --lit "${HEAPMARK_LIT}"
                   --checkers "${CMAKE_CURRENT_BINARY_DIR}/checkers" --builds)
  set_tests_properties(judges/maps PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 PROCESSORS 2)
endif()

# The checker cost table of docs/checkers.md is a measurement
# (bench/checker_cost.py), not made again here; it must have a row for each
# case with a fault command.
add_test(NAME docs/checker-cost
         COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/bench/checker_cost.py" --check
                 "${PROJECT_SOURCE_DIR}/docs/checkers.md")

# How bench/checker_cost.py writes that table: a case measured alone merges
# its row into it beside the others (on a fixture page, nothing measured).
add_test(NAME docs/checker-cost-merge
         COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/docs/checker_cost_test.py")
