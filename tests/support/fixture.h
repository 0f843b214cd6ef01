// The program's fixed texts, as the end-to-end tests expect them: each "\n"
// as the program writes it. A named destination stores each as "\r\n"
// (cli::crlf); standard output keeps "\n".
#ifndef PROTOSIFT_TESTS_FIXTURE_H
#define PROTOSIFT_TESTS_FIXTURE_H

#include <cstddef>
#include <string>

#include "cli.h"

namespace fixture {

const std::string kBanner = "\nProtoSift Version 1.00 Feb  9 1995\n\n";
const std::string kUsage = "\nUsage: protosift [-aq] -fdest ...\n";
// The last line of a usage error, on standard error.
const std::string kTry = "Try 'protosift --help'.\n";
const std::string kPrologue =
    "\n#ifndef __ZIRBOPROT__\n#define __ZIRBOPROT__\n\n#ifdef __cplusplus\nextern \"C\" {\n#endif // __cplusplus\n";
const std::string kEpilogue = "\n#ifdef __cplusplus\n}\n#endif // __cplusplus\n#endif // __ZIRBOPROT__\n";

inline std::string progress(const std::string &name) { return "Grabbing Prototypes from " + name + "\n"; }

// A file heading: the indent is given, not computed, so that a test shows
// the bytes it expects.
inline std::string heading(size_t indent, const std::string &name) {
    return "\n" + std::string(indent, ' ') + "/* " + name + " */\n\n";
}

// A named destination written with -q around `body`, as stored.
inline std::string quiet_file(const std::string &body) { return cli::crlf(kPrologue + body + kEpilogue); }

}  // namespace fixture

#endif
