# Tests of what ships: the manual page, the package, the CMake module and
# the build rules the README gives for Make and Meson.
# A test that lacks a tool it needs exits 77 and is shown as skipped.
set(_scratch ${CMAKE_CURRENT_BINARY_DIR}/scratch)

add_test(NAME man_page_test
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/man_page_test.sh
                 ${PROJECT_SOURCE_DIR}/doc/protosift.1 ${PROJECT_VERSION})
set_tests_properties(man_page_test PROPERTIES SKIP_RETURN_CODE 77)
if(CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)  # the package is built only then
  add_test(NAME package_test
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package_test.sh ${PROJECT_BINARY_DIR}
                   ${_scratch}/package ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}/doc/protosift.1)
  set_tests_properties(package_test PROPERTIES SKIP_RETURN_CODE 77)
endif()

# The example project, with each generator at hand: their rules for a
# header that keeps its time differ.
set(_generators "Unix Makefiles")
find_program(PROTOSIFT_NINJA ninja)
mark_as_advanced(PROTOSIFT_NINJA)
if(PROTOSIFT_NINJA)
  list(APPEND _generators Ninja)
endif()
foreach(_generator IN LISTS _generators)
  string(MAKE_C_IDENTIFIER "${_generator}" _name)
  string(TOLOWER "${_name}" _name)
  add_test(NAME cmake_project_${_name}_test
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cmake_project_test.sh
                   ${CMAKE_CURRENT_SOURCE_DIR}/cmake_project ${PROJECT_SOURCE_DIR}/cmake
                   $<TARGET_FILE:protosift> ${_scratch}/cmake_project_${_name} "${_generator}"
                   ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
endforeach()

# The README's Make rule, on the same sources.
add_test(NAME make_project_test
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/make_project_test.sh
                 ${CMAKE_CURRENT_SOURCE_DIR}/make_project ${CMAKE_CURRENT_SOURCE_DIR}/cmake_project
                 $<TARGET_FILE:protosift> ${_scratch}/make_project ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
set_tests_properties(make_project_test PROPERTIES SKIP_RETURN_CODE 77)

# The README's Meson rule, on the same sources.
add_test(NAME meson_project_test
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/meson_project_test.sh
                 ${CMAKE_CURRENT_SOURCE_DIR}/meson_project ${CMAKE_CURRENT_SOURCE_DIR}/cmake_project
                 $<TARGET_FILE:protosift> ${_scratch}/meson_project ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
set_tests_properties(meson_project_test PROPERTIES SKIP_RETURN_CODE 77)
