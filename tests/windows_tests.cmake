# The suite of the Windows build. What needs only POSIX (FIFOs, /dev/full,
# /proc, setrlimit, symbol interposition, fork) stays in the POSIX suite;
# the end-to-end tests run here through the same harness, and the cases
# only Windows has are in platform/windows_test.cpp. Each folder's
# CMakeLists.txt names the tests of its own that this suite runs.

# GoogleTest from the sources Debian ships, built with this compiler.
set(PROTOSIFT_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for a cross build")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${PROTOSIFT_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)
set(PROTOSIFT_GTEST gtest)

# Discovery runs each test program once, so it waits for ctest, where the
# Wine server is already up.
function(protosift_windows_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE protosift_cli protosift_core gtest gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST)
endfunction()
