// The host layer's listing of a directory, shared by the directory search
// and the case-blind lookup of a directory, and kept between calls while the
// directory stays unchanged: a run that names thousands of files one by one
// looks into their directory as often.
#ifndef PROTOSIFT_LISTING_H
#define PROTOSIFT_LISTING_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <utility>
#include <vector>

// A name's type byte where the host reports none: every one is unknown.
#ifndef DT_UNKNOWN
#define DT_UNKNOWN 0
#define DT_DIR 4
#define DT_REG 8
#define DT_LNK 10
#endif

namespace dos {

// Who asks for a listing. One listing is kept for each: a run that names
// files one by one reuses the listing of their directory and the one a
// case-blind chdir looked into, and a run of patterns lets each search's
// listing go when the next search reads its own.
enum class asker { search, chdir };

struct listing {
    dev_t dev;
    ino_t ino;
    struct timespec ctime;         // the directory's change time before it was read
    asker who;                     // whose listing it is kept as
    int error = 0;                 // what cut the listing short, 0 when it is whole
    std::string pool;              // every name but "." and "..": its d_type byte, the name, '\0'
    std::vector<uint32_t> names;   // offsets of the names, in the order the directory gave them
    std::vector<uint32_t> folded;  // the same sorted without regard to ASCII case, then in byte
                                   // order; made once, when first needed
    std::atomic<bool> folded_made{false};
    std::mutex folding;
    std::string upper;             // the pool with its ASCII letters upper-cased, made with `folded`
    // Each upper-cased name, and where its spellings begin and end in `folded`.
    std::unordered_map<std::string_view, std::pair<uint32_t, uint32_t>> spellings;

    const char *name(uint32_t at) const { return pool.data() + at; }
    unsigned char type(uint32_t at) const { return static_cast<unsigned char>(pool[at - 1]); }

    // The offsets of the names equal to `key` but for ASCII case, in byte order.
    std::pair<const uint32_t *, const uint32_t *> equal_folded(const char *key);
};

// How long, in seconds, a directory must have stayed unchanged before a
// listing of it is kept: more than any file system's time granularity, so
// that a change within the same tick is never hidden. Tests on a file
// system with fine change times set it below zero, to keep every listing
// at once instead of waiting.
extern time_t listing_settle;

// The names in the directory `dir` (a descriptor that reaches it, or
// AT_FDCWD for the current one): a listing kept from an earlier call while
// the directory has not changed, else one read now. Null, with errno set,
// when the directory cannot be read at all: EACCES where it may be
// searched but not read, another error (EMFILE, EIO, ...) where nothing is
// known of what it holds; no memory for it throws std::bad_alloc. A listing
// that an error cut short holds the names read before it and says so in
// `error`, and is never kept.
std::shared_ptr<listing> list_dir(int dir, asker who);

}  // namespace dos

#endif
