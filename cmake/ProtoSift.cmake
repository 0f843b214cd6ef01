# Generating a prototype header with protosift from a CMake build.
#
#   include(ProtoSift)
#   protosift_generate_header(OUTPUT <header> SOURCES <file>...
#                             [GUARD <name>] [C89] [TIMESTAMP] [CRLF]
#                             [COMMITTED <header> [CHECK]])
#
# adds the custom command that writes <header> from the marker lines of the
# given sources; list <header> among a target's sources so that it is made
# before anything of that target compiles. The command runs again when a
# source or the tool changes, and <header> is replaced only when its bytes
# change, so an unchanged header recompiles nothing.
#
# The header is reproducible by default: no time stamp and no file headings
# (-q), LF line ends (--lf), and an include guard of its own made from the
# project's name and the header's path under the project's build (or
# source) tree, such as SHAPES_INCLUDE_SHAPES_H for include/shapes.h in
# the project shapes. TIMESTAMP keeps the time-stamp comment and the file
# headings (the header then changes on every run, and so does everything
# that includes it); CRLF ends the lines with CR LF; GUARD gives a guard of
# one's own (a C identifier); C89 writes the frame's comments so that the
# header compiles with -std=c89 -pedantic. QUIET and LF, the defaults, are
# still taken. Two headers of one build never share a guard: the second
# stops the configuration.
#
# COMMITTED names a header kept in the source tree, for a project whose
# sources are copied into trees where the tool may be missing: without the
# tool, <header> is a copy of it. CHECK has every build that makes <header>
# first check, with the tool, that the committed header holds what the
# sources give; a stale one fails the build ("NAME is not up to date.").
#
# Relative OUTPUT paths are taken from CMAKE_CURRENT_BINARY_DIR, relative
# SOURCES and COMMITTED from CMAKE_CURRENT_SOURCE_DIR. Each source goes to
# the tool by its absolute path after --, so it is read as named: no
# wildcards, its case as written. When the names together are long, or one
# holds a character besides letters, digits and -_./+:,=@, they go in a
# list file given with --files-from. The tool runs with --silent: a
# good run prints nothing, and one that fails, as one does when a source
# cannot be read, says why in the build log, fails the build and leaves
# <header> as it was. The tool is PROTOSIFT_EXECUTABLE: a path (found on
# PATH by default) or the name of a target that builds it.
#
# Any cmake_minimum_required from 3.0 may include this module: it sets the
# policies it relies on for itself. It runs on CMake 3.10 or later.

include_guard(GLOBAL)
# The policies of this file alone (include() gives it a policy scope), which
# its function keeps when a caller's are older: IN_LIST, quoted arguments
# of if(), and the depfile's paths made into those Ninja knows the files by.
cmake_policy(VERSION 3.10...3.25)

if(NOT PROTOSIFT_EXECUTABLE)
  find_program(PROTOSIFT_EXECUTABLE protosift DOC "The protosift header generator")
endif()

function(protosift_generate_header)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "QUIET;LF;TIMESTAMP;CRLF;C89;CHECK" "OUTPUT;GUARD;COMMITTED" "SOURCES")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "protosift_generate_header: unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_OUTPUT OR NOT ARG_SOURCES)
    message(FATAL_ERROR "protosift_generate_header: OUTPUT and SOURCES are required")
  endif()
  if((ARG_QUIET AND ARG_TIMESTAMP) OR (ARG_LF AND ARG_CRLF))
    message(FATAL_ERROR "protosift_generate_header: QUIET and TIMESTAMP, or LF and CRLF, together")
  endif()
  if(ARG_CHECK AND NOT DEFINED ARG_COMMITTED)
    message(FATAL_ERROR "protosift_generate_header: CHECK needs COMMITTED")
  endif()

  get_filename_component(output "${ARG_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_filename_component(output_name "${output}" NAME)
  get_filename_component(output_dir "${output}" DIRECTORY)

  # The guard: the project's name and the header's path in the project,
  # so that two headers of one file name in different directories differ.
  if("GUARD" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "protosift_generate_header: GUARD '' is no C identifier")
  elseif(DEFINED ARG_GUARD)
    # The tool refuses such a guard too, but only when the build runs.
    if(NOT ARG_GUARD MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      message(FATAL_ERROR "protosift_generate_header: GUARD '${ARG_GUARD}' is no C identifier")
    endif()
    set(guard "${ARG_GUARD}")
  else()
    set(place "${output}")
    foreach(root IN ITEMS "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
      file(RELATIVE_PATH rel "${root}" "${output}")
      if(NOT rel MATCHES "^[.][.]/" AND NOT IS_ABSOLUTE "${rel}")
        set(place "${rel}")
        break()
      endif()
    endforeach()
    string(TOUPPER "${PROJECT_NAME}_${place}" guard)
    string(MAKE_C_IDENTIFIER "${guard}" guard)
    string(REGEX REPLACE "__+" "_" guard "${guard}")
  endif()
  get_property(guards GLOBAL PROPERTY _PROTOSIFT_GUARDS)
  list(FIND guards "${guard}" at)
  if(NOT at EQUAL -1)
    math(EXPR at "${at} + 1")
    list(GET guards ${at} other)
    if(NOT other STREQUAL output)
      message(FATAL_ERROR "protosift_generate_header: '${output}' and '${other}' would share the guard "
                          "${guard}; give one of them a GUARD of its own")
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY _PROTOSIFT_GUARDS "${guard}" "${output}")

  set(committed "")
  if(DEFINED ARG_COMMITTED)
    get_filename_component(committed "${ARG_COMMITTED}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  if(NOT PROTOSIFT_EXECUTABLE)
    if(NOT committed)
      message(FATAL_ERROR "protosift_generate_header: protosift not found; set PROTOSIFT_EXECUTABLE")
    endif()
    if(NOT EXISTS "${committed}")
      message(FATAL_ERROR "protosift_generate_header: protosift not found, and no '${committed}' to use")
    endif()
    # Copied again when it changes: the configuration depends on it.
    configure_file("${committed}" "${output}" COPYONLY)
    message(STATUS "protosift not found: ${output_name} is the committed ${committed}")
    return()
  endif()

  set(sources "")
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(src "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND sources "${src}")
  endforeach()

  set(switches --silent)
  if(NOT ARG_TIMESTAMP)
    list(APPEND switches -q)
  endif()
  if(NOT ARG_CRLF)
    list(APPEND switches --lf)
  endif()
  list(APPEND switches "--guard=${guard}")
  if(ARG_C89)
    list(APPEND switches --c89)
  endif()

  string(MD5 key "${output}")
  set(scratch "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/protosift")
  set(base "${scratch}/${key}-${output_name}")
  file(MAKE_DIRECTORY "${scratch}")

  # A long list of names goes in a file: custom commands run through
  # cmd.exe on Windows, which takes 8,191 characters, and a single argument
  # on Linux (make hands sh -c the whole recipe) stops at 128 KiB; 4,096
  # for the names leaves room for the rest. So do names with any character
  # besides those below, since CMake leaves some that a shell takes as
  # wildcards (* ? [) unquoted. The file is written only when its names
  # change, and the command depends on it, so a source list changed at
  # configuration makes the header again.
  string(LENGTH "${sources}" names_length)
  set(list_file "${base}.sources")
  set(depends ${sources})
  if(names_length GREATER 4096 OR sources MATCHES "[^-A-Za-z0-9_./+:,=@;]")
    set(names "")
    foreach(src IN LISTS sources)
      if(src MATCHES "[\r\n]")
        message(FATAL_ERROR "protosift_generate_header: '${src}': a name with a line end cannot be listed")
      endif()
      string(APPEND names "${src}\n")
    endforeach()
    set(old_names "")
    if(EXISTS "${list_file}")
      file(READ "${list_file}" old_names)
    endif()
    if(NOT old_names STREQUAL names)
      file(WRITE "${list_file}" "${names}")
    endif()
    set(names "--files-from=${list_file}")
    list(APPEND depends "${list_file}")
  else()
    if(EXISTS "${list_file}")
      file(REMOVE "${list_file}")
    endif()
    set(names -- ${sources})
  endif()

  # CHECK: the committed header is checked before the header is made, and
  # again when it or a source changes; the stamp records a good check.
  if(ARG_CHECK)
    add_custom_command(
      OUTPUT "${base}.checked"
      COMMAND "${PROTOSIFT_EXECUTABLE}" ${switches} --check "-f${committed}" ${names}
      COMMAND "${CMAKE_COMMAND}" -E touch "${base}.checked"
      DEPENDS ${depends} "${committed}" "${PROTOSIFT_EXECUTABLE}"
      COMMENT "Checking ${committed}"
      VERBATIM)
    list(APPEND depends "${base}.checked")
  endif()

  # The tool replaces the header only when its bytes change. Ninja takes
  # an output left as it was for one made (CMake's custom commands are
  # restat), so a single step settles there, and the depfile names what
  # the run read. Make has no such record: the step makes a stamp, which
  # says when the tool last ran, in a target of its own that every target
  # listing the header waits for; the header's own rule, which depends on
  # no file, runs the tool only when the header is missing. So make
  # settles, and a header left as it was recompiles nothing. Without a
  # comment Ninja would show the command line.
  set(tool_command "${PROTOSIFT_EXECUTABLE}" ${switches} --compare)
  if(CMAKE_GENERATOR MATCHES "Ninja")
    # Before 3.20 CMake hands Ninja the depfile as it stands, whose target
    # (an absolute path) Ninja would not take for the output's name; and
    # the tool writes none that names a source make or Ninja would read
    # otherwise (a wildcard, a quote, '=', ';', '|', parentheses). The
    # sources are among the dependencies either way.
    set(depfile "")
    if(NOT CMAKE_VERSION VERSION_LESS 3.20 AND NOT sources MATCHES "[][=|()'\"*?&<>^`]")
      set(depfile DEPFILE "${base}.d")
      list(APPEND tool_command "--depfile=${base}.d")
    endif()
    add_custom_command(
      OUTPUT "${output}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_dir}"
      COMMAND ${tool_command} "-f${output}" ${names}
      DEPENDS ${depends} "${PROTOSIFT_EXECUTABLE}"
      ${depfile}
      COMMENT "Generating ${output_name}"
      VERBATIM)
  else()
    add_custom_command(
      OUTPUT "${base}.stamp"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_dir}"
      COMMAND ${tool_command} "-f${output}" ${names}
      COMMAND "${CMAKE_COMMAND}" -E touch "${base}.stamp"
      DEPENDS ${depends} "${PROTOSIFT_EXECUTABLE}"
      COMMENT "Generating ${output_name}"
      VERBATIM)
    # A target's name of the header's own, as the scratch files have.
    add_custom_target(protosift_${key} DEPENDS "${base}.stamp")
    add_custom_command(
      OUTPUT "${output}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_dir}"
      COMMAND ${tool_command} "-f${output}" ${names}
      DEPENDS protosift_${key}
      COMMENT "Generating ${output_name}"
      VERBATIM)
  endif()
endfunction()
