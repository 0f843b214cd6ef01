# What the POSIX host layer may use beyond POSIX itself. Each call found
# here has a fallback that other POSIX systems have; PROTOSIFT_PORTABLE_POSIX
# takes every fallback even where the call exists, so that those paths are
# built and tested on this system too.
include(CheckSymbolExists)
include(CheckStructHasMember)
include(CMakePushCheckState)

option(PROTOSIFT_PORTABLE_POSIX "Build the POSIX host layer with every fallback, whatever the system has" OFF)

# The calls of glibc and Linux, each with the fallback named after it.
set(preferred FOPENCOOKIE RENAMEAT2 O_PATH AT_EMPTY_PATH ST_CTIM D_TYPE CLOSE_RANGE OFD_LOCKS SCHED_GETAFFINITY)
# What the BSDs and macOS have instead: looked for even in a portable
# build, so that one builds there too.
set(fallbacks FUNOPEN RENAMEX_NP ST_CTIMESPEC)

cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
check_symbol_exists(funopen "stdio.h" PROTOSIFT_HAVE_FUNOPEN)
check_symbol_exists(renamex_np "stdio.h" PROTOSIFT_HAVE_RENAMEX_NP)
check_struct_has_member("struct stat" st_ctimespec "sys/stat.h" PROTOSIFT_HAVE_ST_CTIMESPEC LANGUAGE CXX)
set(features ${fallbacks})
if(NOT PROTOSIFT_PORTABLE_POSIX)
  check_symbol_exists(fopencookie "stdio.h" PROTOSIFT_HAVE_FOPENCOOKIE)        # else funopen
  check_symbol_exists(renameat2 "stdio.h" PROTOSIFT_HAVE_RENAMEAT2)            # else renamex_np, link and unlink
  check_symbol_exists(O_PATH "fcntl.h" PROTOSIFT_HAVE_O_PATH)                  # else O_RDONLY | O_DIRECTORY
  check_symbol_exists(AT_EMPTY_PATH "fcntl.h" PROTOSIFT_HAVE_AT_EMPTY_PATH)    # else stat(".")
  check_struct_has_member("struct stat" st_ctim "sys/stat.h" PROTOSIFT_HAVE_ST_CTIM LANGUAGE CXX)  # else st_ctimespec, st_ctime
  check_struct_has_member("struct dirent" d_type "dirent.h" PROTOSIFT_HAVE_D_TYPE LANGUAGE CXX)    # else every type unknown
  # ThreadSanitizer does not see close_range: a number closed by it and
  # opened again on a worker would read as a race on the descriptor.
  if(NOT PROTOSIFT_TSAN)
    check_symbol_exists(close_range "unistd.h" PROTOSIFT_HAVE_CLOSE_RANGE)     # else a close per source
  endif()
  check_symbol_exists(F_OFD_SETLKW "fcntl.h" PROTOSIFT_HAVE_OFD_LOCKS)         # else record locks of the process
  check_symbol_exists(sched_getaffinity "sched.h" PROTOSIFT_HAVE_SCHED_GETAFFINITY)  # else the machine's processors
  list(APPEND features ${preferred})
endif()
cmake_pop_check_state()

set(PROTOSIFT_POSIX_FEATURES)
foreach(feature ${features})
  if(PROTOSIFT_HAVE_${feature})
    list(APPEND PROTOSIFT_POSIX_FEATURES PROTOSIFT_HAVE_${feature})
  endif()
endforeach()
