// A case that needs what only POSIX hosts have (FIFOs, /dev/full, /proc,
// POSIX paths, stdio's buffering): the Windows run leaves it out and says why.
#ifndef PROTOSIFT_TESTS_POSIX_ONLY_H
#define PROTOSIFT_TESTS_POSIX_ONLY_H

#include <gtest/gtest.h>

#ifdef _WIN32
#define PROTOSIFT_POSIX_ONLY(what) GTEST_SKIP() << "needs " what ", which Windows lacks"
#else
#define PROTOSIFT_POSIX_ONLY(what) static_cast<void>(0)
#endif

#endif
