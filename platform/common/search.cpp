// What the directory search does alike on every host: each match handed
// to the caller's record, and the end of the matches.
#include <cerrno>
#include <cstring>

#include "dos.h"
#include "layer.h"

namespace dos {

int take(ffblk *block) {
    search_state *s = block->ff_reserved.get();
    const char *name = nullptr;
    match_details d;
    if (s == nullptr || !next_match(*s, name, d)) {
        int cut = s != nullptr ? search_error(*s) : 0;
        block->ff_reserved.reset();
        errno = cut != 0 ? cut : ENOENT;
        return -1;
    }
    block->ff_attrib = d.attrib;
    block->ff_ftime = d.time;
    block->ff_fdate = d.date;
    block->ff_fsize = d.size;
    memcpy(block->ff_name, name, strlen(name) + 1);
    return 0;
}

int findnext(ffblk *block) { return take(block); }

size_t findleft(const ffblk *block) {
    return block->ff_reserved != nullptr ? matches_left(*block->ff_reserved) : 0;
}

}  // namespace dos
