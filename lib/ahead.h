// The read-ahead of a walk: the patterns resolved ahead of it, by
// directory handles, on a lister thread, and their files asked of the
// host's reader, which opens and reads them on workers. The walk takes
// one plan after another and each plan's files in order, and says what
// every pattern gave when it reaches it; one thread or many, the walk
// sees the same plans, files and order. A rewrite walk, which reads
// nothing ahead, takes its plans from here too, each resolved by name.
#ifndef PROTOSIFT_AHEAD_H
#define PROTOSIFT_AHEAD_H

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "dos.h"
#include "toollib.h"

struct plan {
    // message_only: the pattern gave a message and no files; listed: its search
    // lists them; by_name: it is resolved only when the walk reaches it,
    // by changing into its directory (no handle could be had, or no memory
    // was left while looking ahead).
    enum { message_only, by_name, listed } how = message_only;
    // What a message_only pattern gives on standard error.
    enum { too_long, no_dir, no_files, unlisted } message = too_long;
    int pattern = 0;
    bool exact = false;    // a name taken as it stands
    char buffer[256];      // the pattern as ParseDir splits it
    int drive = -1;
    char *dir = nullptr;   // into buffer
    std::string spelled_dir;  // the directory part as typed
    std::shared_ptr<const dos::dir_handle> base;   // where the pattern sets out from
    std::shared_ptr<const dos::dir_handle> where;  // where its files lie
    dos::ffblk block;      // its search
    char *next = nullptr;  // the next match not yet asked for
    bool started = false;  // by_name: its search has started
    int cut = 0;           // what cut its listing short
    size_t asked = 0;      // its files asked for and not yet taken
    bool entered = false;  // listed: the walk has made `where` current to read its files
    bool from_lister = false;  // the lister's, which it is told of when the walk is done with it
    size_t matches = 0;        // what its search matched
};

// After a search's last match: whether an error cut the listing short.
inline bool cut_short() { return errno != 0 && errno != ENOENT; }

struct ahead;
struct ahead_deleter { void operator()(ahead *a) const; };
using ahead_handle = std::unique_ptr<ahead, ahead_deleter>;

// The read-ahead of a walk over names[0] to names[count - 1] set out from
// `home` on `start_drive`; `exact`, where not null, flags the names taken
// as they stand. A reading walk reads through the host's reader (its
// marker text prepared by `prepare`); a rewrite walk only gets its plans.
ahead_handle start_ahead(int count, char **names, const char *exact, int start_drive,
                         std::shared_ptr<const dos::dir_handle> home, bool reading, FILEPREP prepare);
// The plan of the pattern the walk is at, resolved now if it is not yet.
plan &ahead_front(ahead &a);
// The plan after it, where one is resolved already; else null.
const plan *ahead_following(const ahead &a);
// The walk is done with the front plan.
void ahead_done(ahead &a);
// Whether every pattern's plan was taken and done with.
bool ahead_all_done(const ahead &a);
// A plan resolved by name has found its first match, in the current
// directory: its search goes on from `found`.
void ahead_searched(plan &p, dos::ffblk &found);
// The next file of plan `p`, the walk's front plan, in order: *inf the
// stream (null where it could not be opened, errno saying why), *name its
// name. False when the plan has no more. dos::broken_invariant where the
// reader refuses a file it had room for.
bool ahead_next(ahead &a, plan &p, FILE **inf, char **name);
// Lets go of the rest of plan `p`'s files, read ahead or not.
void ahead_drop(ahead &a, plan &p);
// The walk's own open found no descriptor free: whatever is held ahead is
// given back. True when anything may have come free, to try again.
bool ahead_make_room(ahead &a);

#endif
