// What the POSIX host layer's files share beyond dos.h.
#ifndef PROTOSIFT_POSIX_H
#define PROTOSIFT_POSIX_H

#include <cstddef>

namespace dos {
namespace posix {

// Every signal whose default action ends the process and that a handler
// can catch, the real-time ones included; not SIGKILL, which none can, nor
// SIGXFSZ, which init_console ignores so that a write past the size limit
// fails and is reported. signal_hold holds these, and a run that one of
// them ends puts the disk right first (stream-posix.cpp).
struct signal_list {
    int sig[128];
    size_t count;
};
const signal_list &ending_signals();

// A source read has its descriptor closed later, with others in one call
// (stream-posix.cpp). The layer's opens of directories and destinations
// call this first, and a stream's open that finds no descriptor free calls
// it and tries again: no open fails for them. True when it closed any.
bool close_waiting();

}  // namespace posix
}  // namespace dos

#endif
