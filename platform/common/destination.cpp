// What fopen_dest does alike on every host: the modes it takes, and the
// names of the files the layer makes for a moment.
#include <cerrno>
#include <cstdio>

#include "dos.h"
#include "layer.h"

namespace dos {

bool dest_mode(const char *mode, bool &append, bool &binary) {
    append = mode[0] == 'a';
    binary = mode[0] != '\0' && mode[1] == 'b';
    if ((!append && mode[0] != 'w') || mode[binary ? 2 : 1] != '\0') {
        errno = EINVAL;
        return false;
    }
    return true;
}

void temp_name(char (&name)[TEMP_NAME_SIZE], unsigned long seed, unsigned tries) {
    snprintf(name, sizeof name, ".protosift-%08lx", (seed ^ tries * 2654435761u) & 0xffffffffu);
}

}  // namespace dos
