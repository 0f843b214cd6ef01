# Generating a prototype header with protosift from a CMake build.
#
#   include(ProtoSift)
#   protosift_generate_header(OUTPUT <header> SOURCES <file>...
#                             [QUIET] [GUARD <name>] [C89] [LF])
#
# adds the custom command that writes <header> from the marker lines of the
# given sources; list <header> among a target's sources (or depend on it) so
# it is made before anything that includes it. The command runs again when a
# source or the tool changes, and <header> is replaced only when its bytes
# change, so an unchanged header recompiles nothing. QUIET leaves out the
# time-stamp comment and the file headings: the header then depends on its
# inputs alone, which is what a build wants. GUARD gives the header an
# include guard of its own (a C identifier), so that it can be included
# beside other generated headers; C89 writes the frame's comments so that
# the header compiles with -std=c89 -pedantic; LF ends its lines with LF
# alone. The tool runs with --silent: a good run prints nothing, and a run
# that fails, as one does when a source cannot be read, says why in the
# build log, fails the build and leaves <header> as it was.
#
# Relative OUTPUT paths are taken from CMAKE_CURRENT_BINARY_DIR, relative
# SOURCES from CMAKE_CURRENT_SOURCE_DIR. The tool runs in the directory that
# holds all the sources and takes each by its path from there, which must
# fit in 255 characters (or its absolute path must); a source for which
# neither does fails the configuration, naming it, and so does one whose
# name begins with '.', which the tool passes over as hidden. Sources that
# differ only in case (a.c, A.c) are read once each, and a spelling in
# their directory that is no source, which the tool would read too, fails
# the configuration, naming both. When the names together are long, they
# go to the tool in a response file instead of on its command line. The
# tool is PROTOSIFT_EXECUTABLE: a path (found on PATH by default) or the
# name of a target that builds it.

include_guard(GLOBAL)

if(NOT PROTOSIFT_EXECUTABLE)
  find_program(PROTOSIFT_EXECUTABLE protosift DOC "The protosift header generator")
endif()

function(protosift_generate_header)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "QUIET;C89;LF" "OUTPUT;GUARD" "SOURCES")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "protosift_generate_header: unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_OUTPUT OR NOT ARG_SOURCES)
    message(FATAL_ERROR "protosift_generate_header: OUTPUT and SOURCES are required")
  endif()
  # The tool refuses such a guard too, but only when the build runs.
  if("GUARD" IN_LIST ARG_KEYWORDS_MISSING_VALUES OR
     (DEFINED ARG_GUARD AND NOT ARG_GUARD MATCHES "^[A-Za-z_][A-Za-z0-9_]*$"))
    message(FATAL_ERROR "protosift_generate_header: GUARD '${ARG_GUARD}' is no C identifier")
  endif()
  if(NOT PROTOSIFT_EXECUTABLE)
    message(FATAL_ERROR "protosift_generate_header: protosift not found; set PROTOSIFT_EXECUTABLE")
  endif()

  get_filename_component(output "${ARG_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_filename_component(output_name "${output}" NAME)
  string(MD5 key "${output}")
  set(scratch "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/protosift")
  set(fresh "${scratch}/${key}-${output_name}")

  # The tool refuses a pattern of 256 characters or more ("Pattern too
  # long", and the source would be missing from the header), and takes an
  # argument that begins with '/', '-' or '+' for a switch. So it runs in
  # the deepest directory that holds every source, and each source goes as
  # its path from there, or as its absolute path with a drive when that is
  # shorter: on Windows the path's own, elsewhere c: (the tool's one drive
  # is the root). A source that no spelling fits stops the configuration.
  set(sources "")
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(src "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(src MATCHES "[*?]")
      message(FATAL_ERROR "protosift_generate_header: '${src}': the tool would read * and ? as wildcards")
    endif()
    get_filename_component(name "${src}" NAME)
    if(name MATCHES "^[.]")
      message(FATAL_ERROR "protosift_generate_header: '${src}': the tool passes over a file whose name "
                          "begins with '.', as a hidden one, and would never read it; rename it")
    endif()
    list(APPEND sources "${src}")
  endforeach()

  # The tool finds a name without regard to case, and reads every spelling
  # of it that a directory holds (a.c and A.c on a file system that keeps
  # both). So the sources that differ only in case go to it as one name,
  # which reads each of them once; and a spelling there that is no source,
  # which it would read too, stops the configuration, naming both (the tool
  # cannot be told to read one spelling alone). Each directory is listed
  # once, at configuration, and only a name with two spellings there is
  # judged: where the file system folds case, a source typed in another
  # case is that one file.
  set(checked "")
  foreach(src IN LISTS sources)
    get_filename_component(dir "${src}" DIRECTORY)
    get_filename_component(name "${src}" NAME)
    string(TOLOWER "${name}" folded)
    string(FIND "${dir}" "[" bracket)  # a glob would take it for a class
    if("${dir}/${folded}" IN_LIST checked OR NOT bracket EQUAL -1)
      continue()
    endif()
    list(APPEND checked "${dir}/${folded}")
    string(MD5 dir_key "${dir}")
    if(NOT DEFINED _protosift_listing_${dir_key})
      file(GLOB _protosift_listing_${dir_key} LIST_DIRECTORIES false "${dir}/*")
    endif()
    set(spellings "")
    foreach(entry IN LISTS _protosift_listing_${dir_key})
      get_filename_component(entry_name "${entry}" NAME)
      string(TOLOWER "${entry_name}" entry_folded)
      if(entry_folded STREQUAL folded)
        list(APPEND spellings "${entry}")
      endif()
    endforeach()
    list(LENGTH spellings count)
    if(count LESS 2)
      continue()
    endif()
    foreach(entry IN LISTS spellings)
      if(NOT entry IN_LIST sources)
        message(FATAL_ERROR "protosift_generate_header: '${entry}' and '${src}' differ only in case, and "
                            "the tool reads every spelling of a name, so it would read '${entry}' too; "
                            "list it among the SOURCES as well, or rename one")
      endif()
    endforeach()
  endforeach()
  list(GET sources 0 workdir)
  get_filename_component(workdir "${workdir}" DIRECTORY)
  foreach(src IN LISTS sources)
    set(below "${workdir}")
    while(TRUE)
      if(below MATCHES "/$")
        set(prefix "${below}")
      else()
        set(prefix "${below}/")
      endif()
      string(FIND "${src}" "${prefix}" at)
      if(at EQUAL 0)
        set(workdir "${below}")
        break()
      endif()
      get_filename_component(parent "${below}" DIRECTORY)
      if(parent STREQUAL below)
        break()  # another drive: that source goes by its absolute path
      endif()
      set(below "${parent}")
    endwhile()
  endforeach()

  set(patterns "")
  set(depends "")
  if(workdir MATCHES "/$")
    set(prefix "${workdir}")
  else()
    set(prefix "${workdir}/")
  endif()
  set(handed_keys "")
  set(handed "")
  foreach(src IN LISTS sources)
    list(APPEND depends "${src}")
    get_filename_component(dir "${src}" DIRECTORY)
    get_filename_component(name "${src}" NAME)
    string(TOLOWER "${name}" folded)
    list(FIND handed_keys "${dir}/${folded}" at)
    if(NOT at EQUAL -1)
      list(GET handed ${at} first)
      if(NOT first STREQUAL src)
        continue()  # another spelling of a name handed on already, which reads this one too
      endif()
    endif()
    list(APPEND handed_keys "${dir}/${folded}")
    list(APPEND handed "${src}")
    if(CMAKE_HOST_WIN32)
      set(absolute "${src}")
    else()
      set(absolute "c:${src}")
    endif()
    set(spelling "${absolute}")
    string(FIND "${src}" "${prefix}" at)
    if(at EQUAL 0)
      file(RELATIVE_PATH rel "${workdir}" "${src}")
      # Leading blanks are skipped, "x:" is a drive and "@" a response
      # file: "./" keeps them.
      if(rel MATCHES "^([-+ @]|.:)")
        set(rel "./${rel}")
      endif()
      string(LENGTH "${rel}" rel_length)
      string(LENGTH "${absolute}" abs_length)
      if(NOT abs_length LESS rel_length)
        set(spelling "${rel}")
      endif()
    endif()
    string(LENGTH "${spelling}" length)
    if(length GREATER 255)
      message(FATAL_ERROR "protosift_generate_header: '${src}': the tool takes a source's name in at most "
                          "255 characters, and this one's path is longer both from '${workdir}', the "
                          "directory that holds all the sources, and from the root; name sources that "
                          "lie nearer together, or move this one")
    endif()
    list(APPEND patterns "${spelling}")
  endforeach()

  set(switches --silent)
  if(ARG_QUIET)
    list(APPEND switches -q)
  endif()
  if(DEFINED ARG_GUARD)
    list(APPEND switches "--guard=${ARG_GUARD}")
  endif()
  if(ARG_C89)
    list(APPEND switches --c89)
  endif()
  if(ARG_LF)
    list(APPEND switches --lf)
  endif()

  # A long list of names goes in a response file: custom commands run
  # through cmd.exe on Windows, which takes 8,191 characters, and a single
  # argument on Linux (make hands sh -c the whole recipe) stops at 128 KiB.
  # 4,096 for the tool's own arguments leaves room for the rest. The file is
  # written only when its names change, and the command depends on it, so a
  # source list changed at configuration makes the header again.
  set(command "${PROTOSIFT_EXECUTABLE};${switches};-f${fresh};${patterns}")
  string(LENGTH "${command}" command_length)
  set(list_file "${fresh}.patterns")
  if(command_length GREATER 4096)
    set(names "")
    foreach(pattern IN LISTS patterns)
      if(pattern MATCHES "[\r\n]")
        message(FATAL_ERROR "protosift_generate_header: '${pattern}': a name with a line end cannot be listed")
      endif()
      string(APPEND names "${pattern}\n")
    endforeach()
    set(old_names "")
    if(EXISTS "${list_file}")
      file(READ "${list_file}" old_names)
    endif()
    if(NOT old_names STREQUAL names)
      file(WRITE "${list_file}" "${names}")
    endif()
    set(patterns "@${list_file}")
    list(APPEND depends "${list_file}")
  elseif(EXISTS "${list_file}")
    file(REMOVE "${list_file}")
  endif()

  # Two steps. The tool writes a fresh copy, which also records when it last
  # ran, so it runs again only when a source or the tool changes; the header
  # is then replaced only when the fresh copy's bytes differ, and otherwise
  # keeps its time, so that nothing that includes it is rebuilt. A run that
  # fails leaves the fresh copy as it was, older than what changed, so the
  # next build runs the tool again. Both steps have comments of their own:
  # without one Ninja shows the command line.
  add_custom_command(
    OUTPUT "${fresh}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${scratch}"
    COMMAND "${PROTOSIFT_EXECUTABLE}" ${switches} "-f${fresh}" ${patterns}
    DEPENDS ${depends} "${PROTOSIFT_EXECUTABLE}"
    WORKING_DIRECTORY "${workdir}"
    COMMENT "Extracting prototypes for ${output_name}"
    VERBATIM)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${fresh}" "${output}"
    DEPENDS "${fresh}"
    COMMENT "Generating ${output_name}"
    VERBATIM)
endfunction()
