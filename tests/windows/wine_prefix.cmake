# Sets up (MODE=setup) or shuts down (MODE=cleanup) the wine prefix that the
# tests run the Windows program in: cmake -DMODE=... -DWINEPREFIX=<dir>
# -DWINE=<wine64> -DWINESERVER=<wineserver> -P tests/windows/wine_prefix.cmake
#
# The first run in a new prefix creates it (several seconds), and the first
# process of every wine session starts wine's own background services; both
# write to standard error. Doing that here, once, keeps it out of what the
# tests read. The wine server is then kept up for the whole test run, so no
# test starts a new session; the cleanup stops it, and should the cleanup
# never run, the server still quits a minute after its last program.
#
# wineserver and the services outlive the commands that start them. Their
# output goes to a log file, never to a pipe: a pipe held open by them would
# keep ctest waiting for this step's end.

foreach(variable MODE WINEPREFIX WINE WINESERVER)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "wine_prefix.cmake needs -D${variable}=...")
  endif()
endforeach()

set(ENV{WINEPREFIX} "${WINEPREFIX}")
# The tests run wine with TMPDIR unset, which is where wine looks for the
# prefix's server: so does this, so that they all share one.
unset(ENV{TMPDIR})
set(ENV{WINEDEBUG} "-all")
set(log "${WINEPREFIX}.log")

# Sets a registry value in the prefix, or fails saying what it was for. The
# value's data is a parameter of its own, so that an empty one ("") stays an
# argument.
function(wine_reg_add key name data purpose)
  execute_process(COMMAND "${WINE}" reg add "${key}" /v "${name}" /d "${data}" /f
                  INPUT_FILE /dev/null OUTPUT_FILE "${log}.reg" ERROR_FILE "${log}.reg"
                  RESULT_VARIABLE result TIMEOUT 60)
  if(NOT result EQUAL 0)
    file(READ "${log}.reg" output)
    message(FATAL_ERROR "${purpose} in ${WINEPREFIX}: ${result}\n${output}")
  endif()
endfunction()

if(MODE STREQUAL "setup")
  file(MAKE_DIRECTORY "${WINEPREFIX}")
  execute_process(COMMAND "${WINESERVER}" -p60
                  INPUT_FILE /dev/null OUTPUT_FILE "${log}" ERROR_FILE "${log}")
  execute_process(COMMAND "${WINE}" wineboot --init
                  INPUT_FILE /dev/null OUTPUT_FILE "${log}.boot" ERROR_FILE "${log}.boot"
                  RESULT_VARIABLE result TIMEOUT 300)
  if(NOT result EQUAL 0)
    file(READ "${log}.boot" output)
    message(FATAL_ERROR "wineboot --init in ${WINEPREFIX}: ${result}\n${output}")
  endif()
  # A program that crashes (a broken build, or wine's own heap check failing
  # under WINEDEBUG=+heap) would start wine's debugger, which under +heap
  # takes minutes; with the debugger disabled the crash ends the run at once,
  # its report still on standard error.
  wine_reg_add("HKCU\\Software\\Wine\\DllOverrides" winedbg.exe "" "disabling winedbg")
  # WINEDEBUG=+relay traces the calls into every DLL, those the DLLs make of
  # each other nested among the program's own. Restricted to msvcrt.dll it
  # shows just the calls into the C runtime (the stdio, malloc and free the
  # program uses, with their arguments and results), which is what the tests
  # read. It acts only on a run with +relay.
  wine_reg_add("HKCU\\Software\\Wine\\Debug" RelayInclude "msvcrt.*" "restricting wine's relay trace to msvcrt.dll")
elseif(MODE STREQUAL "cleanup")
  execute_process(COMMAND "${WINESERVER}" --kill
                  INPUT_FILE /dev/null OUTPUT_FILE "${log}" ERROR_FILE "${log}")
else()
  message(FATAL_ERROR "MODE must be setup or cleanup, not '${MODE}'")
endif()
