# Run by cpack once it has installed the files into its staging directory
# and before it makes the packages (CPACK_PRE_BUILD_SCRIPTS). cpack makes the
# package's directories with the modes its umask gives, 700 under umask 077
# (CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS does not reach them in CMake
# 3.25): dpkg would create /usr/share/doc/heapmark that only root can read,
# and lintian rejects them. Every directory of a Debian package is 755.

file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
