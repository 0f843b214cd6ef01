// The reader on Win32: each source opened when it is taken, on the caller's
// thread, from the directory the walk has made current. The streams read
// their first block at open already (streams.cpp); a pool of workers would
// add threads to what the system's own read-ahead does.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "dos.h"
#include "win32.h"

namespace dos {

struct reader {
    bool asked = false;       // a file is asked for and not yet taken
    std::string name;
    char taken[NAME_MAX_BYTES + 1] = "";  // the name of the file taken last
};

void reader_deleter::operator()(reader *r) const { delete r; }

reader_handle open_reader(text_prep) { return reader_handle(new reader); }

bool reader_add(reader &r, const dir_handle &, const char *name) {
    if (r.asked) return false;
    r.name = name;
    r.asked = true;
    return true;
}

FILE *reader_next(reader &r, char **name) {
    if (!r.asked) {
        errno = EINVAL;
        return nullptr;
    }
    r.asked = false;
    size_t n = r.name.size() < NAME_MAX_BYTES ? r.name.size() : NAME_MAX_BYTES;
    memcpy(r.taken, r.name.data(), n);
    r.taken[n] = '\0';
    *name = r.taken;
    return fopen(r.taken, "r");
}

char *fread_prepared(FILE *, size_t *, int *) { return nullptr; }

char *fread_span(FILE *stream, char *buf, size_t size, size_t *n) {
    *n = fread_block(buf, size, stream);
    return buf;
}

size_t reader_ahead(const reader &) { return 0; }

unsigned reader_workers(const reader &) { return 0; }

bool reader_lister_pays(const reader &) { return false; }

// Nothing is held ahead of a file opened only as it is taken.
void reader_on_short(reader &, std::function<bool()>) {}

bool reader_make_room(reader &) { return false; }

bool reader_forget(reader &r, size_t kept) {
    if (kept == 0) r.asked = false;
    return true;
}

// Its files are opened from the current directory anyway.
bool reader_here(reader &) { return true; }

}  // namespace dos
