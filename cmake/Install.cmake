# Installation and the Debian package: the tool, its manual page, the
# CMake package and the Make and Bazel kits that let other builds call it.
include(GNUInstallDirs)

install(TARGETS protosift RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The manual page goes in compressed, as a distribution ships it (gzip -n:
# no name or time in the file, so the bytes depend on the page alone).
find_program(PROTOSIFT_GZIP gzip)
mark_as_advanced(PROTOSIFT_GZIP)
if(PROTOSIFT_GZIP)
  set(_protosift_doc ${CMAKE_CURRENT_BINARY_DIR}/doc)
  add_custom_command(
    OUTPUT ${_protosift_doc}/protosift.1.gz ${_protosift_doc}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_protosift_doc}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/doc/protosift.1 ${PROJECT_SOURCE_DIR}/doc/changelog
            ${_protosift_doc}
    COMMAND ${PROTOSIFT_GZIP} -9nf ${_protosift_doc}/protosift.1 ${_protosift_doc}/changelog
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/protosift.1 ${PROJECT_SOURCE_DIR}/doc/changelog
    COMMENT "Compressing the manual page and the changelog"
    VERBATIM)
  add_custom_target(protosift_docs ALL DEPENDS ${_protosift_doc}/protosift.1.gz ${_protosift_doc}/changelog.gz)
  install(FILES ${_protosift_doc}/protosift.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES doc/protosift.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES cmake/ProtoSift.cmake cmake/ProtoSiftConfig.cmake
        DESTINATION ${CMAKE_INSTALL_DATADIR}/ProtoSift/cmake)
# The kits of the other build systems: the Make macro and the Bazel rule.
install(FILES kits/protosift.mk DESTINATION ${CMAKE_INSTALL_DATADIR}/ProtoSift)
install(FILES kits/bazel/protosift.bzl DESTINATION ${CMAKE_INSTALL_DATADIR}/ProtoSift/bazel)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ProtoSiftConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ProtoSiftConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_DATADIR}/ProtoSift/cmake)

# The package is this project's own, not that of a build that embeds it,
# and a Debian package only where the tool runs on Debian.
if(NOT CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR OR WIN32)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME protosift)
set(CPACK_PACKAGE_VENDOR "ProtoSift developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "protosift copies the prototypes that C sources carry on marker lines\ninto one header, framed for C and C++.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ProtoSift developers <protosift@example.org>")  # a placeholder address
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # protosift_<version>_<arch>.deb
set(CPACK_STRIP_FILES ON)
# The package's Depends come from the libraries the binary links; without
# the Debian tool that reads them, name the ones a C++ program needs.
find_program(PROTOSIFT_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(PROTOSIFT_DPKG_SHLIBDEPS)
if(PROTOSIFT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()
# What Debian asks of every package but a plain install has no use for:
# the copyright file and the changelog (changelog.gz, as the version has no
# Debian revision). They belong to a component of their own that only the
# package installs.
set(_protosift_debian_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/protosift)  # the package's name
install(FILES doc/copyright DESTINATION ${_protosift_debian_doc} COMPONENT debian EXCLUDE_FROM_ALL)
if(PROTOSIFT_GZIP)
  install(FILES ${_protosift_doc}/changelog.gz DESTINATION ${_protosift_debian_doc}
          COMPONENT debian EXCLUDE_FROM_ALL)
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};ProtoSift;ALL;/"
                                 "${CMAKE_BINARY_DIR};ProtoSift;debian;/")
include(CPack)
