# Run by CPack (CPACK_PRE_BUILD_SCRIPTS, cmake/package.cmake) once each
# package's files are staged in CPACK_TEMPORARY_DIRECTORY/COMPONENT and before
# the packages are made: what Debian asks of every package's tree, which a
# plain `cmake --install` has no need of.
#   - manual pages compressed with gzip -9n
#   - static libraries stripped of their debugging sections (CPack strips
#     only executables and shared libraries)
#   - /usr/share/doc/PACKAGE/copyright and changelog.Debian.gz
find_program(XD_GZIP gzip REQUIRED)
find_program(XD_STRIP strip REQUIRED)

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(root ${CPACK_TEMPORARY_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX})
  if(NOT IS_DIRECTORY ${root})
    continue()
  endif()

  file(GLOB pages LIST_DIRECTORIES false ${root}/share/man/man*/*.[1-9])
  foreach(page IN LISTS pages)
    execute_process(COMMAND ${XD_GZIP} -9nf ${page} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()

  file(GLOB_RECURSE archives LIST_DIRECTORIES false ${root}/lib/*.a)
  foreach(archive IN LISTS archives)
    execute_process(COMMAND ${XD_STRIP} --strip-debug --enable-deterministic-archives ${archive}
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()

  set(doc ${root}/share/doc/${package})
  file(MAKE_DIRECTORY ${doc})
  file(COPY_FILE ${CPACK_XD_COPYRIGHT} ${doc}/copyright)
  execute_process(COMMAND ${XD_GZIP} -9nc ${CPACK_XD_CHANGELOG}
    OUTPUT_FILE ${doc}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD ${doc}/copyright ${doc}/changelog.Debian.gz
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(CHMOD ${doc} ${root}/share/doc
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
