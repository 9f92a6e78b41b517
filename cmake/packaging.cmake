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

# Who packages kalo: set it to a real address when the package leaves this
# project. The default's host is of the reserved .invalid domain, which no
# mail reaches and which says so (a host of localhost is refused by
# Debian's checker as one that cannot be reached from elsewhere).
set(KALO_PACKAGE_MAINTAINER "kalo developers <kalo@kalo.invalid>" CACHE STRING
    "The package's maintainer, \"Name <address>\" (the .deb's Maintainer field and its changelog)")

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

  # What Debian's policy asks of every package in its doc folder: the
  # copyright in the machine-readable format and the package's changelog,
  # compressed.
  set(kalo_docdir ${CMAKE_INSTALL_DATADIR}/doc/kalo)
  set(KALO_DEBIAN_VERSION ${PROJECT_VERSION}-1)
  string(TIMESTAMP KALO_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/share/doc/kalo/copyright @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/share/doc/kalo/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/share/doc/kalo/changelog.Debian.gz
                     COMMAND ${GZIP_EXECUTABLE} -9nkf ${CMAKE_BINARY_DIR}/share/doc/kalo/changelog.Debian
                     DEPENDS ${CMAKE_BINARY_DIR}/share/doc/kalo/changelog.Debian
                     COMMENT "The package's changelog")
  add_custom_target(kalo_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/share/doc/kalo/changelog.Debian.gz)
  install(FILES ${CMAKE_BINARY_DIR}/share/doc/kalo/copyright ${CMAKE_BINARY_DIR}/share/doc/kalo/changelog.Debian.gz
          DESTINATION ${kalo_docdir})
endif()

# cpack -G DEB: one package for /usr (the Windows build makes a ZIP). Depends come from dpkg-shlibdeps at
# package time (debian_depends.cmake), libnbd is only recommended.
set(CPACK_PACKAGE_NAME kalo)
set(CPACK_PACKAGE_VENDOR "kalo developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KALO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KALO_PACKAGE_MAINTAINER}")
# The first packaging of this version: a Debian revision, so the package's
# own changelog is changelog.Debian.gz.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libnbd0")
# The long description: CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "kalo names each physical hard disk of the machine from what the disk says
about itself, shows its partition table and file systems, reads, images
and rescues it, and serves it read-only over NBD, locally or from NBD
servers. It comes with the comp plug-in, which puts the disks under one
tree item, its Win32 platform layer for Linux and the framework headers
for hosts.")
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
