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
  set(depends "${CMAKE_MATCH_1}")
  # libcrypto is loaded at the first hash, so dpkg-shlibdeps does not see
  # it; the image command hashes by default: the package that holds it.
  if(KALO_LIBCRYPTO)
    get_filename_component(crypto "${KALO_LIBCRYPTO}" REALPATH)
    execute_process(COMMAND dpkg-query -S "${crypto}" OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0)
      execute_process(COMMAND dpkg-query -S "${KALO_LIBCRYPTO}" OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET)
    endif()
    string(REGEX MATCH "^([^:,]+)" owner "${owner}")
    if(NOT status EQUAL 0 OR NOT owner)
      message(FATAL_ERROR "no package holds ${KALO_LIBCRYPTO}")
    endif()
    set(depends "${depends}, ${owner}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
endif()
