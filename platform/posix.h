// What the POSIX host layer's files share beyond dos.h.
#ifndef PROTOSIFT_POSIX_H
#define PROTOSIFT_POSIX_H

namespace dos {
namespace posix {

// A source read has its descriptor closed later, with others in one call
// (stream-posix.cpp). Every open but a source's calls this first, so that
// no other open finds the descriptors taken. True when it closed any.
bool close_waiting();

}  // namespace posix
}  // namespace dos

#endif
