// A test that cannot run for want of a tool or package the machine lacks.
// It skips and says what to install, except under CI=true, where a skip
// would let a green run hide a test that never ran: there it fails. A
// reason of the host (a sysctl that cannot be set, a device it lacks)
// stays a plain GTEST_SKIP.
#ifndef PROTOSIFT_TESTS_MISSING_H
#define PROTOSIFT_TESTS_MISSING_H

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace missing {

inline bool in_ci() {
    const char *ci = getenv("CI");
    return ci != nullptr && strcmp(ci, "true") == 0;
}

// The reason to skip with; under CI=true the test has failed first.
inline std::string tool(const std::string &what) {
    if (in_ci()) ADD_FAILURE() << "needs " << what << ", which CI must install";
    return "needs " + what;
}

}  // namespace missing

// Ends the test for want of WHAT (a tool or package): a skip, or under
// CI=true a failure.
#define PROTOSIFT_MISSING(what) GTEST_SKIP() << missing::tool(what)

#endif
