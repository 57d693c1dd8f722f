# Read by cpack before it makes the packages (CPACK_PROJECT_CONFIG_FILE).
# cpack is a process of its own, started by the workflow's package step or a
# test long after configuring, so the time is settled here and not baked in
# at configure time, which a later commit would leave behind.
#
# CPack's DEB generator gives every member of the package this time, and
# dpkg-deb, which builds the -dbgsym package again (dbgsym-package.cmake,
# run by this same cpack), clamps its members' times to it: two builds of
# one commit then hold the same times, whenever and wherever they ran. As
# Debian has it, a SOURCE_DATE_EPOCH in the environment wins; without one,
# it is the time of the last commit of the checkout the package is made from.

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(heapmark_epoch "")
  if(CPACK_HEAPMARK_GIT)
    execute_process(COMMAND "${CPACK_HEAPMARK_GIT}" -C "${CPACK_HEAPMARK_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE heapmark_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_VARIABLE heapmark_git_error ERROR_STRIP_TRAILING_WHITESPACE)
  endif()
  if(heapmark_epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${heapmark_epoch}")
  else()
    message(WARNING "No SOURCE_DATE_EPOCH in the environment and no last commit of ${CPACK_HEAPMARK_SOURCE_DIR}"
                    " to take it from (git: ${CPACK_HEAPMARK_GIT}): the packages' members carry the time"
                    " of this build, and two builds differ. ${heapmark_git_error}")
  endif()
endif()
