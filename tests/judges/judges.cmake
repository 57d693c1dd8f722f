# The two judges of the checker cases' fault runs (tests/judges/judges.py):
# the cases' declared verdicts and heapmark-check's generic ones, on this
# build's faults, must agree cell by cell. The generic judge reads the runs
# the cases' lit tests recorded (the fixture checker_recordings: every
# case's faults test, and the runs without a checker below) and runs
# nothing itself. Natively only: heapmark-check puts no emulator before the
# programs it starts. In the builds without a sanitizer (release,
# release-static, clang-libcxx-release, clang-libcxx-static: the four
# runtime kinds the cases' GENERIC lines were written for).
# Measured 2026-12-15 11:30-11:58 UTC in release on the 8-CPU AMD EPYC of
# this checkout's machine, shared with other builds (1-minute load 20 to
# 42): judges.py over every case's recordings took 31 s of wall time; the
# same test as it was, running heapmark-check on each case, took 592 s.
# Again at 12:28 UTC, at a load of 14: 31 s (most of it malloc-trace's
# long transcripts); at 12:31 UTC on two of the CPUs (taskset -c 0,1), at
# a load of 20: 51 s; at 12:42 UTC, at a load of 6: 10 s. The runs it reads cost the
# cases' faults tests 14 runs more each (the twins, the clean program's
# three): checker_tests.py gives their times.
if(heapmark_judged)
  set(plain_runs "${CMAKE_CURRENT_BINARY_DIR}/judges/plain")
  add_test(NAME judges/plain-runs
           COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/judges/plain_runs.py"
                   "$<TARGET_FILE:heapmark_record>" "${plain_runs}"
                   "clean=${heapmark_program}" ${heapmark_fault_programs})
  set_tests_properties(judges/plain-runs PROPERTIES FIXTURES_SETUP checker_recordings TIMEOUT 300)
  add_test(NAME judges/agree
           COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/judges/judges.py"
                   --lit "${HEAPMARK_LIT}" --checkers "${CMAKE_CURRENT_BINARY_DIR}/checkers"
                   --recordings "${CMAKE_CURRENT_BINARY_DIR}/lit" --plain "${plain_runs}")
  # 77: no case can be judged in this build, which judges.py prints why.
  set_tests_properties(judges/agree PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
                       FIXTURES_REQUIRED checker_recordings)
  # The sanitizer cases, whose checker is a build of its own, are judged once,
  # in the build with the shared libstdc++, on heapmark-check's --build of
  # their GENERIC-BUILD line: they run in no build that judges.
  if(NOT HEAPMARK_STATIC_RUNTIME AND NOT HEAPMARK_LIBCXX)
    add_test(NAME judges/agree-builds
             COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/judges/judges.py" --builds
                     --heapmark-check "${PROJECT_BINARY_DIR}/heapmark-check" --lit "${HEAPMARK_LIT}"
                     --checkers "${CMAKE_CURRENT_BINARY_DIR}/checkers")
    # It runs the cases side by side, one heapmark-check each, on every CPU
    # (PROCESSORS tells ctest so).
    set_tests_properties(judges/agree-builds PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 PROCESSORS 2)
  endif()
endif()

# The maps the checker cases declare (# MAP: lines), measured by
# heapmark-check --map on the declared points (tests/judges/maps.py): in the
# build with the shared libstdc++ only, which the lines were measured on; the
# sanitizer case on heapmark-check's --build of its GENERIC-BUILD line. On two
# cores (taskset -c 0,1) it took 64 s with the six cases' 309 declared points
# (1-minute load 13.6, 2026-12-15 12:26 UTC) and 109 s under a load of 37.
if(heapmark_judged AND NOT HEAPMARK_STATIC_RUNTIME AND NOT HEAPMARK_LIBCXX)
  add_test(NAME judges/maps
           COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/judges/maps.py"
                   --heapmark-check "${PROJECT_BINARY_DIR}/heapmark-check" --lit "${HEAPMARK_LIT}"
                   --checkers "${CMAKE_CURRENT_BINARY_DIR}/checkers" --builds)
  set_tests_properties(judges/maps PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900 PROCESSORS 2)
endif()

# The checker cost table of docs/checkers.md is a measurement
# (tools/run checker_cost), not made again here; it must have a row for each
# case with a fault command.
add_test(NAME docs/checker-cost
         COMMAND "${Python3_EXECUTABLE}" -m heapmark_tools.checker_cost --check
                 "${PROJECT_SOURCE_DIR}/docs/checkers.md")

# How checker_cost writes that table: a case measured alone merges
# its row into it beside the others (on a fixture page, nothing measured).
add_test(NAME docs/checker-cost-merge
         COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/docs/checker_cost_test.py")
