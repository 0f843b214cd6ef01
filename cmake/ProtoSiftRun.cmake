# Runs protosift for protosift_generate_header() with its standard output
# (the banner and a progress line per file) in a log, so that the build log
# stays quiet; standard error, where the tool reports trouble, goes through.
# When the run fails (a fatal error, or a source that could not be read)
# the log is shown, since fatal errors go to standard output, and the
# half-made header is removed so that the next build runs the tool again.
#
#   cmake -P ProtoSiftRun.cmake LOG HEADER -- TOOL ARG...
set(args "")
set(seen_separator FALSE)
foreach(i RANGE 3 ${CMAKE_ARGC})
  if(i EQUAL CMAKE_ARGC)
    break()
  endif()
  if(NOT seen_separator AND CMAKE_ARGV${i} STREQUAL "--")
    set(seen_separator TRUE)
  else()
    list(APPEND args "${CMAKE_ARGV${i}}")
  endif()
endforeach()
list(POP_FRONT args log header)
if(NOT seen_separator OR NOT args)
  message(FATAL_ERROR "usage: cmake -P ProtoSiftRun.cmake LOG HEADER -- TOOL ARG...")
endif()

execute_process(COMMAND ${args} OUTPUT_FILE "${log}" RESULT_VARIABLE status)
if(NOT status STREQUAL "0")
  if(EXISTS "${header}" AND NOT IS_DIRECTORY "${header}")
    file(REMOVE "${header}")
  endif()
  message(NOTICE "protosift failed (${status}); its output, from ${log}:")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${log}")  # as it is, unwrapped
  message(FATAL_ERROR "protosift failed")
endif()
