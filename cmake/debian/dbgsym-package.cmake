# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS): makes
# the -dbgsym package that CPack's DEB generator splits off a package that
# dpkg and lintian accept, as Debian's own debug-symbol packages are.
#  - CPack 3.25 writes the md5sums of the debug files with the path they had
#    in its staging directory, which dpkg cannot verify and lintian rejects.
#  - A Debian package without its own /usr/share/doc/PACKAGE has no
#    copyright file; a debug-symbol package points that directory to its
#    program's package, which it depends on at exactly the same version.
#  - Debug files are data, not programs: mode 644. Directories are 755
#    whatever the umask of the cpack that extracted and made them.
# dpkg-deb gives the members at most the time SOURCE_DATE_EPOCH, which cpack
# has set (source-date-epoch.cmake), and sorts them by name: two builds of one
# commit make the same package.

find_program(dpkg_deb dpkg-deb REQUIRED)
foreach(package_file IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(file_name "${package_file}" NAME)
  if(NOT file_name MATCHES "^([^_]+)-dbgsym_")
    continue()
  endif()
  set(program_package "${CMAKE_MATCH_1}")
  set(tree "${package_file}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND "${dpkg_deb}" --raw-extract "${package_file}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)

  file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/lib/debug/*")
  set(md5sums "")
  foreach(debug_file IN LISTS debug_files)
    file(MD5 "${tree}/${debug_file}" md5)
    string(APPEND md5sums "${md5}  ${debug_file}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${md5sums}")

  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${program_package}" "${tree}/usr/share/doc/${program_package}-dbgsym" SYMBOLIC)

  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${tree}/*")
  foreach(entry IN ITEMS "${tree}" LISTS entries)
    if(IS_SYMLINK "${entry}")
      continue()
    elseif(IS_DIRECTORY "${entry}")
      file(CHMOD "${entry}" PERMISSIONS
           OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
      file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()

  file(REMOVE "${package_file}")
  execute_process(COMMAND "${dpkg_deb}" --root-owner-group --build "${tree}" "${package_file}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
