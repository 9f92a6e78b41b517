# What `cmake --install` puts beside kalo, the plug-in and the layer (their
# own install rules are in their folders), and the packages CPack makes.

# The framework headers, and for remote_disk.h on platforms without Windows'
# own headers the Windows-named ones of the platform layer.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/kalo/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kalo
        FILES_MATCHING PATTERN "*.h")
if(NOT WIN32)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/win32compat/include/win32/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kalo/win32
          FILES_MATCHING PATTERN "*.h")
endif()

# On Linux: pkg-config and CMake package files, the manual page and bash
# completion.
if(NOT WIN32)
  # pkg-config kalo, relocatable: the prefix is found from the .pc file's place.
  set(kalo_pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH KALO_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_PREFIX}/${kalo_pcdir} ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" KALO_PREFIX_FROM_PCDIR "${KALO_PREFIX_FROM_PCDIR}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/kalo.pc.in ${CMAKE_BINARY_DIR}/kalo.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/kalo.pc DESTINATION ${kalo_pcdir})

  # find_package(kalo)
  include(CMakePackageConfigHelpers)
  set(kalo_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/kalo)
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kaloConfig.cmake.in ${CMAKE_BINARY_DIR}/kaloConfig.cmake
                                INSTALL_DESTINATION ${kalo_cmakedir}
                                PATH_VARS CMAKE_INSTALL_INCLUDEDIR KALO_INSTALL_PKGLIBDIR)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/kaloConfigVersion.cmake COMPATIBILITY SameMajorVersion
                                   ARCH_INDEPENDENT)
  install(FILES ${CMAKE_BINARY_DIR}/kaloConfig.cmake ${CMAKE_BINARY_DIR}/kaloConfigVersion.cmake
          DESTINATION ${kalo_cmakedir})

  # The manual page (compressed, as Debian keeps them) and bash completion.
  configure_file(${CMAKE_SOURCE_DIR}/host/doc/kalo.1 ${CMAKE_BINARY_DIR}/share/man/man1/kalo.1 @ONLY)
  find_program(GZIP_EXECUTABLE gzip REQUIRED)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/share/man/man1/kalo.1.gz
                     COMMAND ${GZIP_EXECUTABLE} -9nkf ${CMAKE_BINARY_DIR}/share/man/man1/kalo.1
                     DEPENDS ${CMAKE_BINARY_DIR}/share/man/man1/kalo.1
                     COMMENT "Manual page kalo.1")
  add_custom_target(kalo_manual ALL DEPENDS ${CMAKE_BINARY_DIR}/share/man/man1/kalo.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/share/man/man1/kalo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/host/doc/kalo.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME kalo)
endif()

# cpack -G DEB: one package for /usr (the Windows build makes a ZIP). Depends come from dpkg-shlibdeps at
# package time (debian_depends.cmake), libnbd is only recommended.
set(CPACK_PACKAGE_NAME kalo)
set(CPACK_PACKAGE_VENDOR "kalo developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kalo developers <kalo@localhost>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libnbd0")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${PROJECT_DESCRIPTION}
 kalo lists every physical hard disk under one tree item, names each disk
 from what the disk says about itself, shows its partition table and reads
 or images it, locally or from NBD servers. It comes with the comp plug-in,
 its Win32 platform layer for Linux and the framework headers for hosts.")
if(NOT WIN32)
  set(KALO_BUILD_LIBDIR ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  set(KALO_PACKAGED_BINARIES "$<TARGET_FILE:kalo>;$<TARGET_FILE:comp>;$<TARGET_FILE:win32compat>")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake CONTENT
       "set(KALO_BUILD_LIBDIR \"${KALO_BUILD_LIBDIR}\")\nset(KALO_PACKAGED_BINARIES \"${KALO_PACKAGED_BINARIES}\")\nset(KALO_LIBCRYPTO \"${OPENSSL_CRYPTO_LIBRARY}\")\ninclude(\"${CMAKE_CURRENT_LIST_DIR}/debian_depends.cmake\")\n")
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_GENERATOR DEB)
else()
  # cpack -G ZIP in the Windows build: kalo.exe and comp.dll side by side in
  # bin/, the catalogs in share/locale.
  set(CPACK_GENERATOR ZIP)
endif()
include(CPack)
