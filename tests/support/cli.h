// Runs the built program the way a user's shell would, in a scratch
// directory of its own, and collects everything it did: exit status,
// standard output, standard error and the files it left behind.
//
//   cli::Sandbox box({{"src/a.c", ";*int a(void);\n"}});
//   cli::Result r = box.run({"-fout.h", "src/*.c"});
//   EXPECT_EQ(r.status, 0);
//   EXPECT_EQ(box.read("out.h"), "...");
//
// The arguments reach the program exactly as given (no shell), standard
// input is closed, and standard output and standard error go to files, so
// the program sees them as it would in a pipe or a redirection. When the
// environment variable PROTOSIFT_TEST_WRAPPER holds a command (such as
// "valgrind -q --error-exitcode=99"), every run goes through it.
#ifndef PROTOSIFT_TESTS_CLI_H
#define PROTOSIFT_TESTS_CLI_H

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "scratch.h"

#include "posix_only.h"

namespace cli {

// A file to create before a run: its path relative to the sandbox (parent
// directories are made) and its exact bytes.
struct File {
    std::string path;
    std::string bytes;
};
using Files = std::vector<File>;

struct Options {
    std::string binary = PROTOSIFT_BINARY;
    std::optional<std::string> argv0;  // default: the binary's path
    std::string cwd;                   // directory to start in, relative to the sandbox
    std::vector<std::string> env;      // "NAME=value" added or replaced; "NAME" removes it
    bool merged = false;               // stdout and stderr into one file (Result::merged)
                                       // unless stdout goes to stdout_path
    std::string stdout_path;           // send stdout to this path instead (e.g. /dev/full)
    unsigned timeout_seconds = 30;     // a hung program is killed by SIGALRM
    std::vector<int> closed;           // standard descriptors the program starts without (0, 1, 2);
                                       // such a run goes without the wrapper
};

struct Result {
    int status = -1;  // exit status, -1 when killed by a signal
    int signal = 0;   // the signal that ended it, 0 when it exited
    std::string out;     // standard output (empty when merged or redirected)
    std::string err;     // standard error (empty when merged)
    std::string merged;  // both, as they were interleaved (Options::merged)
};

// A fresh temporary directory, removed with everything in it on destruction.
class Sandbox {
public:
    explicit Sandbox(std::initializer_list<File> files = {}) : Sandbox(Files(files)) {}
    explicit Sandbox(const Files &files);
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    const std::string &path() const { return root_; }

    // Creation of entries; parent directories are made as needed.
    void write(const std::string &rel, const std::string &bytes) const;
    void mkdir(const std::string &rel) const;
    void symlink(const std::string &rel, const std::string &target) const;
    void fifo(const std::string &rel) const;

    bool exists(const std::string &rel) const;   // without following symlinks
    std::string read(const std::string &rel) const;  // a test failure if unreadable

    // Every entry below the root, sorted, directories with a trailing '/'.
    std::vector<std::string> list() const;

    Result run(const std::vector<std::string> &args, const Options &options = {}) const;

private:
    scratch::Dir dir_{"protosift-cli", scratch::Dir::stay};
    std::string base_ = dir_.path();  // holds the captures next to the program's directory
    std::string root_;                // the program's directory: base_/root
};

// The bytes with every "\n" written as "\r\n", as the program stores text
// in the files it writes.
std::string crlf(const std::string &text);

}  // namespace cli

#endif
