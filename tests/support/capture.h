// Runs a piece of library code in a child process with its console streams
// sent to files, so that code which ends the process can be tested and the
// bytes it wrote compared exactly.
#ifndef PROTOSIFT_TESTS_CAPTURE_H
#define PROTOSIFT_TESTS_CAPTURE_H

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "dos.h"
#include "scratch.h"

namespace capture {

// The status a child reports when the code under test returned.
constexpr int kReturned = 111;

struct Child {
    int status = -1;  // exit status; -1 when the child did not exit normally
    std::string out;  // standard output, or both streams when merged
    std::string err;  // standard error; empty when merged
};

inline std::string temp_file() {
    const char *dir = getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/protosift-capture-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) return std::string();
    close(fd);
    return path;
}

// Runs `body` in a child. With `merged`, standard output is unbuffered and
// shares one file with standard error, so the file shows the order in which
// the two streams were written.
inline Child run(const std::function<void()> &body, bool merged = false) {
    Child result;
    std::string out_path = temp_file(), err_path = merged ? out_path : temp_file();
    if (out_path.empty() || err_path.empty()) return result;
    fflush(nullptr);  // nothing buffered may be written twice
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_TRUNC);
        int err = merged ? out : open(err_path.c_str(), O_WRONLY | O_TRUNC);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
        if (merged) {
            // The library sets up the console once, before its first output;
            // done here first, it leaves standard output unbuffered.
            dos::init_console();
            setvbuf(stdout, nullptr, _IONBF, 0);
        }
        body();
        fflush(nullptr);
        _exit(kReturned);
    }
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    result.out = scratch::read_raw(out_path);
    if (!merged) result.err = scratch::read_raw(err_path);
    unlink(out_path.c_str());
    if (!merged) unlink(err_path.c_str());
    return result;
}

}  // namespace capture

#endif
