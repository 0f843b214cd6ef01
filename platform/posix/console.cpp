// The console on a POSIX host: the standard streams set up as on DOS, and
// a standard stream that is closed kept from being taken by a file.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "dos.h"
#include "layer.h"

namespace dos {

void init_console() {
    static bool done = false;
    if (done) return;
    done = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int null = ::open("/dev/null", O_RDONLY);  // the lowest free descriptor: this one
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            ::close(null);
        }
    }
    // Past the file size limit a write then fails and is reported (and a
    // destination put right), rather than the signal ending the run unseen.
    struct sigaction now;
    if (sigaction(SIGXFSZ, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) signal(SIGXFSZ, SIG_IGN);
    buffer_console(isatty(STDOUT_FILENO));
}

}  // namespace dos
