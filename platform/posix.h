// What the POSIX host layer's files share beyond dos.h.
#ifndef PROTOSIFT_POSIX_H
#define PROTOSIFT_POSIX_H

namespace dos {
namespace posix {

// A source read has its descriptor closed later, with others in one call
// (stream-posix.cpp). The layer's opens of directories and destinations
// call this first, and a stream's open that finds no descriptor free calls
// it and tries again: no open fails for them. True when it closed any.
bool close_waiting();

}  // namespace posix
}  // namespace dos

#endif
