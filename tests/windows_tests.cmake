# The suite of the Windows build. What needs only POSIX (FIFOs, /dev/full,
# /proc, setrlimit, symbol interposition, fork) stays in the POSIX suite;
# the end-to-end tests run here through the same harness, and the cases
# only Windows has are in windows_test.cpp.

# GoogleTest from the sources Debian ships, built with this compiler.
set(PROTOSIFT_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for a cross build")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${PROTOSIFT_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

# Discovery runs each test program once, so it waits for ctest, where the
# Wine server is already up.
function(protosift_windows_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE protosift_cli protosift_core gtest gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST)
endfunction()

add_library(protosift_cli STATIC cli.cpp)
target_link_libraries(protosift_cli PUBLIC gtest)
target_compile_definitions(protosift_cli PUBLIC PROTOSIFT_BINARY="$<TARGET_FILE:protosift>")
add_dependencies(protosift_cli protosift)

protosift_windows_test(args_test args_test.cpp)
protosift_windows_test(driver_test driver_test.cpp)
protosift_windows_test(windows_test windows_test.cpp)
target_link_libraries(windows_test PRIVATE protosift_platform_internal ntdll)
# A console of its own for a run, which the tests start without a window:
# what the console shows and its code page are then theirs to read.
add_executable(windows_console_host windows_console_host.cpp)
target_compile_definitions(windows_test PRIVATE PROTOSIFT_CONSOLE_HOST="$<TARGET_FILE:windows_console_host>")
add_dependencies(windows_test windows_console_host)

# The bundled examples give the same header, byte for byte, as the native
# build given in PROTOSIFT_NATIVE_BINARY.
set(PROTOSIFT_NATIVE_BINARY "" CACHE FILEPATH "The tool built for the build machine, to compare with")
if(PROTOSIFT_NATIVE_BINARY)
  add_test(NAME same_header_test
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/same_header_test.sh ${PROTOSIFT_NATIVE_BINARY}
                   "${CMAKE_CROSSCOMPILING_EMULATOR}" $<TARGET_FILE:protosift> ${PROJECT_SOURCE_DIR}/examples
                   ${CMAKE_CURRENT_BINARY_DIR}/same_header)
  set_tests_properties(same_header_test PROPERTIES SKIP_RETURN_CODE 77)
endif()
