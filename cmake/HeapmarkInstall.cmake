# What `cmake --install` puts beside the executable, and the Debian package
# made from it by CPack. Included from the top-level CMakeLists.txt after the
# executable's own install().

option(HEAPMARK_DEBIAN_PACKAGE
  "Install with the Debian package's layout and make the package with cpack" OFF)

if(HEAPMARK_DEBIAN_PACKAGE)
  if(HEAPMARK_SANITIZE OR HEAPMARK_LIBCXX)
    message(FATAL_ERROR "The Debian package is built with the compiler's default C++ runtime and no sanitizers;"
                        " configure it without HEAPMARK_SANITIZE and HEAPMARK_LIBCXX")
  endif()
  # The static-runtime build is a package of its own, so that a user picks
  # one by name and dpkg swaps them; both provide the same command.
  if(HEAPMARK_STATIC_RUNTIME)
    set(heapmark_package heapmark-static)
    set(heapmark_other_package heapmark)
  else()
    set(heapmark_package heapmark)
    set(heapmark_other_package heapmark-static)
  endif()
  # Without dpkg-shlibdeps, cpack still makes the package, quietly with no
  # dependencies at all; without file, it stops only once it gets there.
  find_program(HEAPMARK_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(HEAPMARK_FILE file)
  set(heapmark_package_tools "")
  if(NOT HEAPMARK_DPKG_SHLIBDEPS)
    list(APPEND heapmark_package_tools dpkg-dev)
  endif()
  if(NOT HEAPMARK_FILE)
    list(APPEND heapmark_package_tools file)
  endif()
  if(heapmark_package_tools)
    list(JOIN heapmark_package_tools " " heapmark_package_tools)
    message(FATAL_ERROR
      "Making the Debian package needs Debian packages that are not installed: ${heapmark_package_tools}\n"
      "Install them with:\n  apt-get install ${heapmark_package_tools}")
  endif()
  set(heapmark_prefix /usr)
  # Debian keeps each binary package's documentation under its own name.
  set(heapmark_docdir "${CMAKE_INSTALL_DATAROOTDIR}/doc/${heapmark_package}")
  # The package is stripped, as Debian wants, and its debugging information
  # goes into the -dbgsym package, which is what lets the checkers name
  # main. The optimisation stays the build type's, so that the packaged
  # program is the one the checker table was made with.
  target_compile_options(heapmark PRIVATE -g)
else()
  set(heapmark_docdir "${CMAKE_INSTALL_DOCDIR}")
endif()

# Where the manual page sends the reader for the checker table. Paths and
# package names are not hyphenated (\%): a reader copies them. The Debian
# package's prefix is fixed; a plain install's is not (`cmake --install
# --prefix` chooses it after the page was configured), so there the page
# names the directory under the prefix, unless the docdir is absolute.
if(HEAPMARK_DEBIAN_PACKAGE)
  set(HEAPMARK_DOC_PLACE ".IR \\%${heapmark_prefix}/${heapmark_docdir}/docs/checkers.md ,
one of the pages that the
.I README.md
beside them links to.")
  set(HEAPMARK_DEBUG_SYMBOLS_NOTE ".PP
This package's program is stripped: heaptrack, massif and DHAT name
.B main
only when the package
.B \\%${heapmark_package}\\-dbgsym
is installed as well, which holds its debugging information.
Without it, heaptrack shows the allocation site as an address in
.IR \\%/usr/bin/heapmark ,
and massif and DHAT show it as
.BR ??? .")
else()
  if(IS_ABSOLUTE "${heapmark_docdir}")
    set(heapmark_doc_dir_words ".I \\%${heapmark_docdir}")
  else()
    set(heapmark_doc_dir_words ".I \\%${heapmark_docdir}
under the installation prefix")
  endif()
  set(HEAPMARK_DOC_PLACE ".IR \\%docs/checkers.md ,
one of the pages that the
.I README.md
installed with heapmark's documentation links to, in
${heapmark_doc_dir_words}.")
  set(HEAPMARK_DEBUG_SYMBOLS_NOTE "")
endif()
configure_file(man/heapmark.1.in heapmark.1 @ONLY)
install(FILES README.md DESTINATION ${heapmark_docdir})
# The README's links to the reference pages are relative: the pages go
# beside it, where the links lead.
file(GLOB heapmark_doc_pages CONFIGURE_DEPENDS docs/*.md docs/*.svg docs/*.html)
install(FILES ${heapmark_doc_pages} DESTINATION ${heapmark_docdir}/docs)
# The pictures by block size, which docs/sizes.md (and the README) show.
file(GLOB heapmark_size_pictures CONFIGURE_DEPENDS docs/sizes/*.svg)
install(FILES ${heapmark_size_pictures} DESTINATION ${heapmark_docdir}/docs/sizes)
install(FILES bench/README.md DESTINATION ${heapmark_docdir}/bench)
# heapmark-check's files, where the build has it (kit/kit.cmake).
if(heapmark_kit)
  include(cmake/HeapmarkKitInstall.cmake)
endif()

if(NOT HEAPMARK_DEBIAN_PACKAGE)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/heapmark.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # A Debian package states its licence in its copyright file instead.
  install(FILES LICENSE DESTINATION ${heapmark_docdir})
else()
  # Debian ships manual pages and changelogs compressed, without the name
  # and time stamp that would make every build of them differ.
  find_program(HEAPMARK_GZIP gzip REQUIRED)
  set(compressed_dir ${CMAKE_CURRENT_BINARY_DIR}/debian)
  add_custom_command(
    OUTPUT ${compressed_dir}/heapmark.1.gz ${compressed_dir}/changelog.Debian.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${compressed_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/heapmark.1
            ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog ${compressed_dir}
    COMMAND ${CMAKE_COMMAND} -E rename ${compressed_dir}/changelog ${compressed_dir}/changelog.Debian
    COMMAND ${HEAPMARK_GZIP} -9nf ${compressed_dir}/heapmark.1 ${compressed_dir}/changelog.Debian
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/heapmark.1 ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/changelog
    VERBATIM)
  add_custom_target(heapmark_debian_files ALL
    DEPENDS ${compressed_dir}/heapmark.1.gz ${compressed_dir}/changelog.Debian.gz)

  install(FILES ${compressed_dir}/heapmark.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${compressed_dir}/changelog.Debian.gz cmake/debian/copyright DESTINATION ${heapmark_docdir})

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME ${heapmark_package})
  set(CPACK_PACKAGING_INSTALL_PREFIX ${heapmark_prefix})
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SOURCE heapmark)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER
    "heapmark maintainers <maintainers@users.noreply.c-seed-7509e0e4.example>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "known-clean control case for heap checkers")
  set(CPACK_PACKAGE_DESCRIPTION [[
heapmark writes a first marker, obtains one array of 128 bytes with new[],
releases it once with delete[], writes a second marker and exits 0. Run it
under valgrind, a sanitizer, heaptrack, a debugging malloc or a preloaded
allocator to see what the checker reports for a program that does exactly
one correct allocation and nothing else.]])
  if(HEAPMARK_STATIC_RUNTIME)
    string(APPEND CPACK_PACKAGE_DESCRIPTION [[


This build links the C++ runtime statically: only the C library is shared,
so checkers and preloaded allocators still see every malloc.]])
  endif()
  # Either build installs /usr/bin/heapmark: installing one removes the other.
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS ${heapmark_other_package})
  set(CPACK_DEBIAN_PACKAGE_REPLACES ${heapmark_other_package})
  if(HEAPMARK_STATIC_RUNTIME)
    set(CPACK_DEBIAN_PACKAGE_PROVIDES heapmark)
  endif()
  # Dependencies as dpkg-shlibdeps reads them from the executable itself.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # cpack moves the debugging information into ${heapmark_package}-dbgsym,
  # under /usr/lib/debug/.build-id/, and strips the program itself; stripped
  # beforehand (CPACK_STRIP_FILES), there would be nothing left to move.
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/directory-modes.cmake)
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/dbgsym-package.cmake)
  # Tags that do not apply to a package made outside the Debian archive,
  # each with its reason.
  install(FILES cmake/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${heapmark_package})
  set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  # The members' times: SOURCE_DATE_EPOCH, or the last commit's time.
  find_program(HEAPMARK_GIT git)
  set(CPACK_HEAPMARK_GIT "${HEAPMARK_GIT}")
  set(CPACK_HEAPMARK_SOURCE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/source-date-epoch.cmake)
  # heapmark-check, a package of its own from the same run, where the build has it.
  if(heapmark_kit)
    heapmark_kit_cpack()
  endif()
  include(CPack)
endif()

# Tests of the install itself; the program's behaviour is tested in tests/.
if(BUILD_TESTING AND NOT HEAPMARK_DEBIAN_PACKAGE)
  enable_testing()
  add_test(NAME install_layout
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/package/install_test.sh
            ${CMAKE_COMMAND} ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/install_test
            ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR} ${CMAKE_INSTALL_DOCDIR})
  set_tests_properties(install_layout PROPERTIES TIMEOUT 60)
endif()
if(HEAPMARK_DEBIAN_PACKAGE)
  # Defined in every package build, so that the one workflow that makes the
  # package also checks it. A missing tool (lintian, man-db, mandoc,
  # heaptrack, valgrind) skips only the test that needs it, naming the
  # package to install.
  enable_testing()
  add_test(NAME manual_page
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/package/manual_page_test.sh ${CMAKE_CURRENT_BINARY_DIR}/heapmark.1)
  # What dpkg-shlibdeps should find in the executable's NEEDED entries.
  if(HEAPMARK_STATIC_RUNTIME)
    set(heapmark_depends libc6)
  else()
    set(heapmark_depends libc6 libstdc++6)
  endif()
  set(heapmark_package_test bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/package/debian_package_test.sh)
  set(heapmark_package_work ${CMAKE_CURRENT_BINARY_DIR}/debian_package_test)
  set(heapmark_package_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
  # The first test makes the packages; the others check what it made.
  add_test(NAME debian_package
    COMMAND ${heapmark_package_test} package ${CMAKE_CPACK_COMMAND} ${CMAKE_CURRENT_BINARY_DIR}/CPackConfig.cmake
            ${heapmark_package_work} ${heapmark_package} ${heapmark_package_version} ${heapmark_other_package}
            ${heapmark_depends})
  add_test(NAME debian_package_lintian
    COMMAND ${heapmark_package_test} lintian ${heapmark_package_work} ${heapmark_package} ${heapmark_package_version})
  add_test(NAME debian_package_debug_symbols
    COMMAND ${heapmark_package_test} symbols ${heapmark_package_work} ${heapmark_package} ${heapmark_package_version}
            ${heapmark_depends})
  set_tests_properties(debian_package PROPERTIES FIXTURES_SETUP heapmark_debian_packages)
  set_tests_properties(debian_package_lintian debian_package_debug_symbols
    PROPERTIES FIXTURES_REQUIRED heapmark_debian_packages)
  # Two more builds of the packages, each from a copy of this source tree at
  # a path of its own, must give the same files, byte for byte. They are made
  # with the preset's configure, build and package steps: its test step would
  # come back here.
  if(HEAPMARK_STATIC_RUNTIME)
    set(heapmark_package_preset deb-static)
  else()
    set(heapmark_package_preset deb)
  endif()
  add_test(NAME debian_package_reproducible
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/package/reproducible_test.sh
            ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND} ${CMAKE_CURRENT_SOURCE_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/reproducible_test ${heapmark_package_preset} ${CMAKE_CXX_COMPILER})
  set_tests_properties(manual_page debian_package debian_package_lintian debian_package_debug_symbols
                       debian_package_reproducible
    PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
  # Three builds of both packages, each with the faults, their twins and the
  # probes: 5 min 39 s on this machine's 8 cores shared with other builds.
  set_tests_properties(debian_package_reproducible PROPERTIES TIMEOUT 900)
endif()
