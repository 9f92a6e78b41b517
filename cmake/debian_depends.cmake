# Run by cpack (CPACK_PROJECT_CONFIG_FILE) for the DEB generator: the
# package's Depends are those of kalo, the plug-in and the layer, as
# dpkg-shlibdeps finds them. The NBD module is left out on purpose: it is
# loaded only at the first NBD URI, so libnbd is a recommendation.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(dpkg_shlibdeps dpkg-shlibdeps)
  if(NOT dpkg_shlibdeps)
    message(FATAL_ERROR "dpkg-shlibdeps (dpkg-dev) is needed to work out the package's dependencies")
  endif()
  set(work "${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps")
  file(MAKE_DIRECTORY "${work}/debian")
  file(WRITE "${work}/debian/control" "Source: kalo\n\nPackage: kalo\nArchitecture: any\n")
  execute_process(COMMAND ${dpkg_shlibdeps} -O "-l${KALO_BUILD_LIBDIR}" ${KALO_PACKAGED_BINARIES}
                  WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE shlibs ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-shlibdeps failed: ${errors}")
  endif()
  string(REGEX MATCH "shlibs:Depends=([^\n]*)" found "${shlibs}")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
