# find_package(ProtoSift): the installed protosift and the function
# protosift_generate_header() that calls it from a build.
get_filename_component(_protosift_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
find_program(PROTOSIFT_EXECUTABLE protosift HINTS "${_protosift_prefix}/bin" NO_DEFAULT_PATH)
find_program(PROTOSIFT_EXECUTABLE protosift)
unset(_protosift_prefix)
if(NOT PROTOSIFT_EXECUTABLE)
  set(ProtoSift_FOUND FALSE)
  set(ProtoSift_NOT_FOUND_MESSAGE "protosift not found; set PROTOSIFT_EXECUTABLE")
  return()
endif()
include("${CMAKE_CURRENT_LIST_DIR}/ProtoSift.cmake")
