# Tests of what ships: the manual page, the package and the CMake module.
# A test that lacks a tool it needs exits 77 and is shown as skipped.
set(_scratch ${CMAKE_CURRENT_BINARY_DIR}/scratch)

add_test(NAME man_page_test
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/man_page_test.sh
                 ${PROJECT_SOURCE_DIR}/doc/protosift.1 ${PROJECT_VERSION})
set_tests_properties(man_page_test PROPERTIES SKIP_RETURN_CODE 77)
