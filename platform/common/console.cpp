// What the console set-up does alike on every host: the buffering of the
// standard streams.
#include <cstdio>

#include "dos.h"
#include "layer.h"

namespace dos {

void buffer_console(bool terminal) {
    // The C runtimes take a block size only with a buffer of the caller's
    // (glibc ignores the size without one).
    static char stdout_block[512];
    setvbuf(stderr, nullptr, _IONBF, 0);
    if (terminal)
        setvbuf(stdout, nullptr, _IONBF, 0);
    else
        setvbuf(stdout, stdout_block, _IOFBF, sizeof stdout_block);
}

}  // namespace dos
