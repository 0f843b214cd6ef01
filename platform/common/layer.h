// What every host's layer does alike, beyond the DOS rules of dosform.h:
// the test seam's failures, the mode and slot table of fopen_dest, the
// layer's temporary names, the console's buffers and the hand-over of a
// search's matches. Written once here; each host supplies the few calls
// marked as its own.
#ifndef PROTOSIFT_LAYER_H
#define PROTOSIFT_LAYER_H

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "dos.h"

namespace dos {

// True, with errno set, where the test seam fails `call` (see inject_fault).
inline bool injected_failure(const char *call) {
    int err = injected(call);
    if (err != 0) errno = err;
    return err != 0;
}

// ---- Destinations (destination.cpp) ---------------------------------------

// The mode of fopen_dest: "w" or "a", then 'b' for no text conversion.
// False, with errno EINVAL, for any other.
bool dest_mode(const char *mode, bool &append, bool &binary);

// The destinations of fopen_dest until they are committed: a fixed table,
// so that what puts the disk right when a run ends (a signal's handler,
// the console's interrupt) takes no memory. A host's Slot tells whether it
// is taken (taken()) and holds the stream it was opened as (stream).
template <typename Slot>
struct slot_table {
    Slot slot[4];

    // A free slot; null, with errno EMFILE, when every one is taken.
    Slot *free_slot() {
        for (Slot &s : slot)
            if (!s.taken()) return &s;
        errno = EMFILE;
        return nullptr;
    }
    // The taken slot that `stream` was opened as; null for any other stream.
    Slot *of(FILE *stream) {
        for (Slot &s : slot)
            if (s.taken() && s.stream == stream) return &s;
        return nullptr;
    }
    Slot *begin() { return slot; }
    Slot *end() { return slot + sizeof slot / sizeof slot[0]; }
};

// The layer's temporary names: dot names, which no search of the tool
// meets, ".protosift-" and eight hex digits, another at each try.
constexpr size_t TEMP_NAME_SIZE = sizeof ".protosift-01234567";
// The host's own: a number that differs from run to run (a clock, the
// process).
unsigned long temp_seed();
void temp_name(char (&name)[TEMP_NAME_SIZE], unsigned long seed, unsigned tries);

// Hands `make` one temporary name after another until it answers true: the
// name was not taken (a file was made under it, or the host refused it for
// a reason that another name would not change). False when every name
// tried was taken.
template <typename Make>
bool try_temp_names(Make make) {
    unsigned long seed = temp_seed();
    char name[TEMP_NAME_SIZE];
    for (unsigned tries = 0; tries < 100; ++tries) {
        temp_name(name, seed, tries);
        if (make(static_cast<const char *>(name))) return true;
    }
    return false;
}

// ---- The console (console.cpp) --------------------------------------------

// Standard error unbuffered; standard output unbuffered on a terminal and
// in 512-byte blocks otherwise, so that the two interleave as on DOS.
void buffer_console(bool terminal);

// ---- The search (search.cpp) ----------------------------------------------

// What a search tells of a match besides its name.
struct match_details {
    char attrib = 0;
    unsigned short time = 0, date = 0;  // DOS-packed, as ffblk has them
    long long size = 0;
};

// The host's own: the next match of a search, its name valid while the
// search lasts; false past the last one.
bool next_match(search_state &s, const char *&name, match_details &details);
// The host's own: the error that cut the search's listing short, 0 when
// the listing was whole.
int search_error(const search_state &s);
// The host's own: how many matches next_match has yet to give.
size_t matches_left(const search_state &s);

// Hands the record the next match of its search: 0. Past the last one the
// search is let go and errno says why: the error that cut its listing
// short, else ENOENT; -1.
int take(ffblk *block);

}  // namespace dos

#endif
