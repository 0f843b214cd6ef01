// The patterns of a read-only walk resolved ahead of it: each one's drive,
// directory and search, by handles, so that the current directory stays as
// it is; and the lister, a thread that resolves them in order while the
// walk reads what earlier patterns matched. Only the walk says what a
// pattern gave, when it reaches it.
#ifndef PROTOSIFT_PLANS_H
#define PROTOSIFT_PLANS_H

#include <cstddef>
#include <memory>
#include <string>

#include "dos.h"

struct plan {
    // message_only: the pattern gave a message and no files; listed: its search
    // lists them; by_name: it is resolved only when the walk reaches it,
    // by changing into its directory (no handle could be had, or no memory
    // was left while looking ahead).
    enum { message_only, by_name, listed } how = message_only;
    // What a message_only pattern gives on standard error.
    enum { too_long, no_dir, no_files, unlisted } message = too_long;
    int pattern = 0;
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
    bool from_lister = false;  // the lister's, which it is told of when the walk is done with it
    size_t matches = 0;        // what its search matched
};

// The directory the pattern resolved last went to, and how it was
// spelled: patterns one after another in one directory share its handle.
struct last_dir {
    std::shared_ptr<const dos::dir_handle> base, where;
    std::string spelled;
};

// Resolves `pattern` as the walk would on reaching it, from `home` (on
// `start_drive`). Safe on the lister's thread: it shows nothing and
// changes nothing current. No memory left while it runs makes the plan
// by_name; std::bad_alloc only when there is none for the plan itself.
void resolve(plan &p, const char *pattern, int start_drive, const std::shared_ptr<const dos::dir_handle> &home,
             last_dir &last);

struct lister;
struct lister_deleter { void operator()(lister *l) const; };
using lister_handle = std::unique_ptr<lister, lister_deleter>;

// Starts resolving names[from], names[from + 1], ... up to count on a
// thread of its own, ahead of the walk by at most `plans` plans and, past
// the one the walk is at, by `files` of their matches (a plan holds its
// directory's listing, and one directory past the current one is enough to
// look past a pattern's end); null when no thread can be had. `last` is what resolving
// names[from - 1] left.
lister_handle start_lister(char **names, int from, int count, size_t plans, size_t files, int start_drive,
                           std::shared_ptr<const dos::dir_handle> home, const last_dir &last);
// The next plan in order: null when none is resolved yet and `wait` is
// false, or when the lister has stopped (no memory was left) before the
// last pattern; `resumed` then says which pattern it stopped at.
std::unique_ptr<plan> next_plan(lister &l, bool wait, int *resumed);
// The walk is done with a plan it took: the lister may resolve another.
// dos::broken_invariant for a plan it never took.
void plan_done(lister &l);

#endif
