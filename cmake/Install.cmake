# Installation and the Debian package: the tool, its manual page and the
# CMake package that lets other builds call it.
include(GNUInstallDirs)

install(TARGETS protosift RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES doc/protosift.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES cmake/ProtoSift.cmake cmake/ProtoSiftRun.cmake cmake/ProtoSiftConfig.cmake
        DESTINATION ${CMAKE_INSTALL_DATADIR}/ProtoSift/cmake)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ProtoSiftConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ProtoSiftConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_DATADIR}/ProtoSift/cmake)

# The package is this project's own, not that of a build that embeds it.
if(NOT CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME protosift)
set(CPACK_PACKAGE_VENDOR "ProtoSift developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "protosift copies the prototypes that C sources carry on marker lines into one header, framed for C and C++.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ProtoSift developers")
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
include(CPack)
