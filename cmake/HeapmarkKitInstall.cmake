# What installing heapmark-check puts where: the command, the clean program,
# the faults, their twins and the probes built like the program, the sources
# for --build, and the manual page. Included from cmake/HeapmarkInstall.cmake when the build has
# the kit (kit/kit.cmake).
#
# In the Debian package build it is the package heapmark-check, made beside
# heapmark by the same cpack run (with its debugging information in
# heapmark-check-dbgsym): heapmark_kit_cpack(), before CPack, sets that up.
# The static-runtime package build has no kit, as the two packages of the
# command would clash. Elsewhere it is the install component `check`, left
# out of a plain `cmake --install` and installed with
# `cmake --install BUILD --component check`.

set(heapmark_kit_libdir lib/heapmark)
set(heapmark_kit_datadir ${CMAKE_INSTALL_DATAROOTDIR}/heapmark)
if(HEAPMARK_DEBIAN_PACKAGE)
  set(heapmark_kit_all "")
else()
  set(heapmark_kit_all EXCLUDE_FROM_ALL)
endif()

# The installed command finds its package and files through its layout file
# in its data directory, paths relative to that directory, so that it works
# wherever the root is: a package test's scratch root, another --prefix.
# The package is private to the command: Debian keeps such modules in the
# package's own directory under /usr/share.
set(heapmark_kit_moduledir ${CMAKE_INSTALL_DATAROOTDIR}/heapmark-check)
file(RELATIVE_PATH heapmark_kit_to_lib "/${heapmark_kit_moduledir}" "/${heapmark_kit_libdir}")
file(RELATIVE_PATH heapmark_kit_to_data "/${heapmark_kit_moduledir}" "/${heapmark_kit_datadir}")
heapmark_kit_layout("${PROJECT_BINARY_DIR}/kit" "." "${heapmark_kit_to_lib}/clean/heapmark"
  "${heapmark_kit_to_lib}/faults/{id}/heapmark" "${heapmark_kit_to_lib}/intact/{id}/heapmark"
  "${heapmark_kit_to_lib}/probe-faults/{id}/heapmark" "${heapmark_kit_to_lib}/probe-intact/{id}/heapmark"
  "${heapmark_kit_to_lib}/busier/heapmark" "${heapmark_kit_to_data}" "${heapmark_kit_to_data}"
  "${heapmark_kit_to_lib}/private-tmp")
install(PROGRAMS "${PROJECT_SOURCE_DIR}/kit/heapmark-check" DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT check ${heapmark_kit_all})
install(FILES "${PROJECT_BINARY_DIR}/kit/heapmark_check_layout.json" DESTINATION ${heapmark_kit_moduledir}
        COMPONENT check ${heapmark_kit_all})
file(GLOB heapmark_kit_modules CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/kit/heapmark_check/*.py")
install(FILES ${heapmark_kit_modules} DESTINATION ${heapmark_kit_moduledir}/heapmark_check
        COMPONENT check ${heapmark_kit_all})

install(TARGETS heapmark_kit_clean RUNTIME DESTINATION ${heapmark_kit_libdir}/clean COMPONENT check ${heapmark_kit_all})
install(TARGETS heapmark_private_tmp RUNTIME DESTINATION ${heapmark_kit_libdir} COMPONENT check ${heapmark_kit_all})
# The faults, the twins that their runs are compared with, the neutral
# control, and the probes with their twins, each in its directory as in the
# build (kit/faults.cmake).
foreach(id IN LISTS heapmark_fault_ids)
  install(TARGETS heapmark_fault_${id} RUNTIME DESTINATION ${heapmark_kit_libdir}/faults/${id}
          COMPONENT check ${heapmark_kit_all})
endforeach()
foreach(id IN LISTS heapmark_twin_ids)
  install(TARGETS heapmark_twin_${id} RUNTIME DESTINATION ${heapmark_kit_libdir}/intact/${id}
          COMPONENT check ${heapmark_kit_all})
endforeach()
install(TARGETS heapmark_neutral RUNTIME DESTINATION ${heapmark_kit_libdir}/busier COMPONENT check ${heapmark_kit_all})
foreach(name IN LISTS heapmark_probe_names)
  install(TARGETS heapmark_probe_${name} RUNTIME DESTINATION ${heapmark_kit_libdir}/probe-faults/${name}
          COMPONENT check ${heapmark_kit_all})
  install(TARGETS heapmark_probe_twin_${name} RUNTIME DESTINATION ${heapmark_kit_libdir}/probe-intact/${name}
          COMPONENT check ${heapmark_kit_all})
endforeach()

# The sources for --build. The fault definitions are a module here, not a
# script: their first line, the interpreter's, goes.
file(READ "${PROJECT_SOURCE_DIR}/kit/faults.py" heapmark_kit_faults_text)
string(REGEX REPLACE "^#![^\n]*\n" "" heapmark_kit_faults_text "${heapmark_kit_faults_text}")
file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/kit/faults.py" CONTENT "${heapmark_kit_faults_text}")
install(FILES "${PROJECT_SOURCE_DIR}/src/main.cpp" "${PROJECT_BINARY_DIR}/kit/faults.py"
        DESTINATION ${heapmark_kit_datadir} COMPONENT check ${heapmark_kit_all})

# The page of every checker (docs/report.html, made by tools/heapmark_tools/report_page.py),
# beside the manual's package documentation.
install(FILES "${PROJECT_SOURCE_DIR}/docs/report.html" DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/heapmark-check
        COMPONENT check ${heapmark_kit_all})

if(NOT HEAPMARK_DEBIAN_PACKAGE)
  install(FILES "${PROJECT_SOURCE_DIR}/man/heapmark-check.1" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT check EXCLUDE_FROM_ALL)
  # It expects the C library's allocator to end a double free: not under a sanitizer.
  if(BUILD_TESTING AND NOT HEAPMARK_SANITIZE)
    add_test(NAME install_heapmark_check
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/kit_install_test.sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}
              ${PROJECT_BINARY_DIR}/kit_install_test ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_BINDIR}
              ${CMAKE_INSTALL_MANDIR})
    set_tests_properties(install_heapmark_check PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
  endif()
  return()
endif()

# The Debian package. Built like the packaged program, debugging information included.
foreach(target heapmark_kit_clean heapmark_private_tmp ${heapmark_kit_targets})
  target_compile_options(${target} PRIVATE -g)
endforeach()

# The manual page and the changelog, compressed as Debian wants; the
# changelog and the copyright are heapmark's own.
find_program(HEAPMARK_GZIP gzip REQUIRED)
set(heapmark_kit_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/heapmark-check)
set(heapmark_kit_compressed "${PROJECT_BINARY_DIR}/debian-kit")
add_custom_command(
  OUTPUT "${heapmark_kit_compressed}/heapmark-check.1.gz"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${heapmark_kit_compressed}"
  COMMAND ${CMAKE_COMMAND} -E copy "${PROJECT_SOURCE_DIR}/man/heapmark-check.1" "${heapmark_kit_compressed}"
  COMMAND ${HEAPMARK_GZIP} -9nf "${heapmark_kit_compressed}/heapmark-check.1"
  DEPENDS "${PROJECT_SOURCE_DIR}/man/heapmark-check.1"
  VERBATIM)
add_custom_target(heapmark_kit_debian_files ALL DEPENDS "${heapmark_kit_compressed}/heapmark-check.1.gz")
install(FILES "${heapmark_kit_compressed}/heapmark-check.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT check)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian.gz" cmake/debian/copyright
        DESTINATION ${heapmark_kit_docdir} COMPONENT check)
install(FILES cmake/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME heapmark-check COMPONENT check)

# The package, installed and run; after the package test, which makes it.
# Its faults that throw where a thread or a vector cannot be had (std::thread,
# std::vector) link the unwinder, libgcc_s: the package depends on libgcc-s1.
enable_testing()
add_test(NAME debian_package_heapmark_check
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/kit_package_test.sh ${PROJECT_BINARY_DIR}/kit_package_test
          ${PROJECT_BINARY_DIR}/debian_package_test/out ${PROJECT_VERSION}-1 libc6 libgcc-s1 libstdc++6 python3)
set_tests_properties(debian_package_heapmark_check PROPERTIES
  FIXTURES_REQUIRED heapmark_debian_packages SKIP_RETURN_CODE 77 TIMEOUT 600)

# Two packages from one cpack run: heapmark's files are CMake's unnamed
# component. Called once heapmark's own package is set up.
macro(heapmark_kit_cpack)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Unspecified check)
  set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME ${heapmark_package})
  set(CPACK_DEBIAN_CHECK_PACKAGE_NAME heapmark-check)
  # heapmark-static provides heapmark: either will do. dpkg-shlibdeps adds
  # what the faults' builds link against.
  set(CPACK_DEBIAN_CHECK_PACKAGE_DEPENDS "heapmark, python3")
  set(CPACK_DEBIAN_CHECK_PACKAGE_CONFLICTS "")
  set(CPACK_DEBIAN_CHECK_PACKAGE_REPLACES "")
  set(CPACK_DEBIAN_CHECK_PACKAGE_PROVIDES "")
  # Each package's description starts with its own summary line; CPack would
  # put the project's summary first in both, unless it is its default.
  set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_DEBIAN_CHECK_DESCRIPTION [[
runs a heap checker setup on heapmark's built-in faults
heapmark-check runs a heap checker the way CI runs it (valgrind, a
sanitizer build, a preloaded allocator) on heapmark's clean program and
on each of its faults, built on purpose: a leak, a double free, an
overflow and more. It prints what the checker made of each, caught,
shown, silent or ended by the C library, in the checker's own words,
and exits with a status to gate on: among others, that the checker
reported the clean program, or that it reacted to no fault at all.]])
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
endmacro()
