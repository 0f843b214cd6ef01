// The read-ahead of a walk: its patterns resolved ahead (on the lister's
// thread once the reader has workers to keep busy, else by the walk as it
// reaches them, by the same steps) and their files asked of the reader as
// far as it has room.
#include "ahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Patterns resolved ahead hold a directory handle each (those of one
// directory share it) and a listing: enough to keep the reader busy across
// the patterns' ends, as many patterns as it has room for files when they
// match a file each, one directory past the current one when they match
// hundreds. A plan that holds nothing of its own (a name in the directory
// of the one before, whose search ended with its one match) costs only its
// own memory, and the lister goes further ahead by those: with only
// HOLDING_AHEAD of them, a run that names its files one by one ran dry
// whenever the lister waited for a processor.
constexpr size_t HOLDING_AHEAD = 64, PLANS_AHEAD = 512, FILES_AHEAD = 1024;

// The directory the pattern resolved last went to, and how it was
// spelled: patterns one after another in one directory share its handle.
struct last_dir {
    std::shared_ptr<const dos::dir_handle> base, where;
    std::string spelled;
};

void resolve_by_handle(plan &p, const char *pattern, int start_drive,
                       const std::shared_ptr<const dos::dir_handle> &home, last_dir &last) {
    if (strlen(pattern) >= sizeof p.buffer) {
        p.message = plan::too_long;
        return;
    }
    strcpy(p.buffer, pattern);
    char *file;
    ParseDir(p.buffer, &p.drive, &p.dir, &file);
    // Handles lead from the start directory, on the start drive: a pattern
    // of another drive is resolved when the walk reaches it, by changing to
    // that drive.
    if (p.drive != -1 && p.drive != start_drive) {
        p.how = plan::by_name;
        return;
    }
    p.base = home;  // every pattern on the start drive sets out from the start directory
    // Lookups ignore case anyway; the names as typed are the spellings to
    // try first, and mostly the names as stored.
    const char *spelled = pattern + (file - p.buffer);
    if (p.dir == nullptr) {
        p.where = p.base;  // searched where the walk sets out from
    } else {
        p.spelled_dir.assign(pattern + (p.dir - p.buffer), static_cast<size_t>(file - p.dir - 1));
        const char *dir = p.spelled_dir.empty() ? "\\" : p.spelled_dir.c_str();  // an empty part is the root
        if (last.where && last.base == p.base && last.spelled == p.spelled_dir) {
            p.where = last.where;
        } else if (dos::dir_handle found = dos::finddir(*p.base, dir)) {
            p.where = std::make_shared<const dos::dir_handle>(std::move(found));
            last = {p.base, p.where, p.spelled_dir};
        } else if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
            p.message = plan::no_dir;
            return;
        } else {
            p.how = plan::by_name;  // no handle, which chdir may not need
            return;
        }
    }
    errno = 0;
    if (dos::findfirst(*p.where, spelled, &p.block, dos::FA_NAMES) != 0) {
        // Short of descriptors while the workers hold theirs: the walk
        // lists it again in its turn, when they may have given them back,
        // and the plan holds no handle meanwhile.
        if (errno == EMFILE || errno == ENFILE) {
            p.how = plan::by_name;
            p.where.reset();
        } else
            p.message = errno != 0 && errno != ENOENT ? plan::unlisted : plan::no_files;
        return;
    }
    p.how = plan::listed;
    p.next = p.block.ff_name;
    p.matches = 1 + dos::findleft(&p.block);
    // A search whose one match is in hand (a name, mostly) ends here, where
    // it began: its record and its hold on the listing are let go by the
    // thread that made them, not by the walk's, and the end says now what
    // cut the listing short, which the walk tells after the file as ever.
    if (p.matches == 1) {
        errno = 0;
        if (dos::findnext(&p.block) != 0 && cut_short()) p.cut = errno;
    }
}

// Resolves `pattern` as the walk would on reaching it, from `home` (on
// `start_drive`); safe on the lister's thread, as it shows nothing and
// changes nothing current. What fails in looking ahead fails in its turn,
// if it does then: a pattern that no memory was left for is resolved
// again by name when the walk reaches it.
void resolve(plan &p, const char *pattern, int start_drive, const std::shared_ptr<const dos::dir_handle> &home,
             last_dir &last) {
    try {
        resolve_by_handle(p, pattern, start_drive, home, last);
    } catch (const std::bad_alloc &) {
        int pattern_index = p.pattern;
        bool from_lister = p.from_lister;
        p = plan();
        p.pattern = pattern_index;
        p.from_lister = from_lister;
        p.how = plan::by_name;
        last = last_dir();
    }
}

// What the lister holds of a plan resolved and not yet done with: its
// matches, and whether it holds a handle or a search of its own.
struct held_plan {
    size_t matches;
    bool holding;
};

// The lister: a thread that resolves names[next], names[next + 1], ... up
// to count in order, ahead of the walk by at most `plans` plans, `holding`
// of them holding a handle or a search of their own, and, past the one the
// walk is at, by `files` of their matches (a plan holds its directory's
// listing, and one directory past the current one is enough to look past
// a pattern's end).
struct lister {
    char **names = nullptr;
    int next = 0, count = 0;  // the next pattern to resolve, and the end
    size_t plans = PLANS_AHEAD, holding = HOLDING_AHEAD, files = FILES_AHEAD;  // how far ahead it may go
    int start_drive = -1;
    std::shared_ptr<const dos::dir_handle> home;
    last_dir last;
    std::mutex m;
    std::condition_variable resolved, room;
    std::deque<std::unique_ptr<plan>> ready;  // resolved, not yet taken by the walk
    // Each plan resolved and not yet done with, in order; those of them
    // that hold something of their own; and what all of them but the
    // oldest (the one the walk reads, or is about to) matched.
    std::deque<held_plan> held;
    size_t held_holding = 0;
    size_t files_past = 0;
    // Plans the walk is done with, for the lister to fill again: a plan
    // made on one thread and freed on another costs both a lock of the
    // allocator's.
    std::vector<std::unique_ptr<plan>> spare;
    bool stop = false;    // the walk has ended, or reads alone: every wait of the lister's ends
    bool ended = false;   // the lister has: every pattern resolved, or no memory for another plan
    // The lister waits for room: until fewer than `resume_plans` plans are
    // held, fewer than `resume_holding` of them holding, and the files past
    // the oldest are fewer than `files`.
    bool waiting = false;
    size_t resume_plans = 0, resume_holding = 0;
    std::thread thread;

    bool has_room() const { return held.size() < resume_plans && held_holding < resume_holding && files_past < files; }
};

void list_ahead(lister *l) {
    for (;;) {
        int i;
        std::unique_ptr<plan> p;
        {
            std::unique_lock<std::mutex> lock(l->m);
            l->resume_plans = l->plans;
            l->resume_holding = l->holding;
            if (!l->stop && !l->has_room()) {
                // Held back by a count of plans (one file each, say), it
                // goes on once half of them are done, to resolve that many
                // in one go: a wake-up per plan cost the walk a system call
                // per file named.
                if (l->held.size() >= l->plans) l->resume_plans = l->plans / 2 + 1;
                if (l->held_holding >= l->holding) l->resume_holding = l->holding / 2 + 1;
                l->waiting = true;
                l->room.wait(lock, [l] { return l->stop || l->has_room(); });
                l->waiting = false;
            }
            if (l->stop || l->next == l->count) break;
            i = l->next;
            if (!l->spare.empty()) {
                p = std::move(l->spare.back());
                l->spare.pop_back();
            }
        }
        // No memory for a plan, or for the lister's own records of it: the
        // walk resolves the rest itself.
        try {
            // The seam's answer is a tight machine's: no memory here.
            if (dos::injected("lister") != 0) throw std::bad_alloc();
            if (p)
                *p = plan();
            else
                p = std::make_unique<plan>();
        } catch (const std::bad_alloc &) {
            break;
        }
        p->pattern = i;
        p->from_lister = true;
        const dos::dir_handle *before = l->last.where.get();
        resolve(*p, l->names[i], l->start_drive, l->home, l->last);
        // A handle of its own is one the plan before did not have: the last
        // directory's, kept meanwhile, is the only one shared.
        bool holding = p->block.ff_reserved != nullptr || (p->where && p->where != p->base && p->where.get() != before);
        std::lock_guard<std::mutex> lock(l->m);
        try {
            l->held.push_back({p->matches, holding});
            try {
                l->ready.push_back(std::move(p));
            } catch (const std::bad_alloc &) {
                l->held.pop_back();
                throw;
            }
        } catch (const std::bad_alloc &) {
            break;  // the lock goes with the loop, and is taken again below
        }
        if (holding) ++l->held_holding;
        if (l->held.size() > 1) l->files_past += l->held.back().matches;
        ++l->next;
        l->resolved.notify_one();
    }
    std::lock_guard<std::mutex> lock(l->m);
    l->ended = true;
    l->resolved.notify_one();
}

struct lister_deleter {
    void operator()(lister *l) const {
        {
            std::lock_guard<std::mutex> lock(l->m);
            l->stop = true;
            l->room.notify_one();
        }
        if (l->thread.joinable()) l->thread.join();
        delete l;
    }
};
using lister_handle = std::unique_ptr<lister, lister_deleter>;

// Null when no thread can be had: the walk resolves the patterns itself.
lister_handle start_lister(char **names, int from, int count, int start_drive,
                           std::shared_ptr<const dos::dir_handle> home, const last_dir &last) {
    lister_handle l(new lister);
    l->names = names;
    l->next = from;
    l->count = count;
    l->start_drive = start_drive;
    l->home = std::move(home);
    l->last = last;
    // Its thread holds the signals that end a run: only the walk's takes them.
    dos::signal_hold hold;
    try {
        l->spare.reserve(l->plans);
        l->thread = std::thread(list_ahead, l.get());
    } catch (const std::system_error &) {
        return nullptr;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return l;
}

// The next plan in order: null when none is resolved yet and `wait` is
// false, or when the lister has stopped (no memory was left) before the
// last pattern; `resumed` then says which pattern it stopped at.
std::unique_ptr<plan> next_plan(lister &l, bool wait, int *resumed) {
    std::unique_lock<std::mutex> lock(l.m);
    if (wait) l.resolved.wait(lock, [&l] { return !l.ready.empty() || l.ended; });
    if (l.ready.empty()) {
        *resumed = l.ended ? l.next : -1;
        return nullptr;
    }
    std::unique_ptr<plan> p = std::move(l.ready.front());
    l.ready.pop_front();
    return p;
}

// The walk is done with a plan it took, which the lister may fill again:
// it may resolve another.
void plan_done(lister &l, std::unique_ptr<plan> &done) {
    std::lock_guard<std::mutex> lock(l.m);
    // The walk is done only with plans it took, each once.
    if (l.held.size() <= l.ready.size()) throw dos::broken_invariant("the walk was done with a plan it never took");
    if (l.held.front().holding) --l.held_holding;
    l.held.pop_front();
    if (!l.held.empty()) {
        if (l.files_past < l.held.front().matches) throw dos::broken_invariant("the lister lost count of its files");
        l.files_past -= l.held.front().matches;
    }
    if (l.spare.size() < l.plans) {
        l.spare.push_back(std::move(done));  // room was reserved for it
    }
    if (l.waiting && l.has_room()) l.room.notify_one();
}

}  // namespace

struct ahead {
    int count = 0;
    char **names = nullptr;
    const char *exact = nullptr;
    int start_drive = -1;
    int last_exact = -1;            // the last name taken as it stands
    std::string exact_dir;          // the directory part of the last one read by a handle,
    std::shared_ptr<const dos::dir_handle> exact_where;  // and that handle
    bool handles = false;           // there is a handle to resolve patterns from
    std::shared_ptr<const dos::dir_handle> home;
    std::deque<std::unique_ptr<plan>> plans;  // resolved, not yet done
    size_t all_asked = 0;                     // those at the front whose files are all asked for
    int planned = 0;                          // the patterns resolved so far
    last_dir last;
    bool lister_gone = false;  // it has stopped, or the walk reads alone: none is started again
    lister_handle lister;      // goes before the plans: it shares the start directory and the names
    // Null for a rewrite walk. It goes first: its workers open files in the
    // plans' directories.
    dos::reader_handle reader;
};

namespace {

bool is_exact(const ahead &a, int pattern) { return a.exact != nullptr && a.exact[pattern]; }

// Patterns are resolved ahead, by handles, where the reader reads ahead.
bool reads_ahead(const ahead &a) { return a.handles && dos::reader_ahead(*a.reader) > 0; }

// A name taken as it stands: its file is read from a handle on the
// directory that holds it, as the reader reads any file a search found,
// where the host gives one and the last component fits the reader; else
// the walk opens it by the whole name when it reaches it.
void resolve_exact(ahead &a, plan &p) {
    const char *name = a.names[p.pattern];
    const char *base = dos::last_component(name);
    size_t len = strlen(base);
    p.base = a.home;
    p.how = plan::by_name;
    if (!a.handles || len > dos::NAME_MAX_BYTES) return;
    std::string dir(name, static_cast<size_t>(base - name));
    if (dir.empty()) {
        p.where = a.home;
    } else if (a.exact_where && a.exact_dir == dir) {
        p.where = a.exact_where;
    } else if (dos::dir_handle found = dos::holding_dir(*a.home, name)) {
        p.where = std::make_shared<const dos::dir_handle>(std::move(found));
        a.exact_dir = std::move(dir);
        a.exact_where = p.where;
    } else {
        return;
    }
    memcpy(p.block.ff_name, base, len + 1);
    p.next = p.block.ff_name;
    p.matches = 1;
    p.how = plan::listed;
}

// Resolves the next pattern, or takes it from the lister: false when there
// is none, or none yet and `wait` is false. What a pattern gives is said
// only when the walk reaches it, so that every message comes in its order.
bool more(ahead &a, bool wait) {
    if (a.planned == a.count) return false;
    // Reading alone now (short of descriptors): the patterns not yet taken
    // are resolved in their turn, as a walk that reads alone resolves them.
    if (a.lister && !reads_ahead(a)) {
        a.lister.reset();
        a.lister_gone = true;
    }
    std::unique_ptr<plan> p;
    if (a.lister) {
        int resumed = -1;
        p = next_plan(*a.lister, wait, &resumed);
        if (!p && resumed < 0) return false;
        if (!p) {
            // It stopped short of memory: the walk resolves the rest, and
            // the plans it made are done with no lister to tell.
            a.lister.reset();
            a.lister_gone = true;
        }
    }
    if (!p) {
        p = std::make_unique<plan>();
        p->pattern = a.planned;
        if (is_exact(a, a.planned))
            resolve_exact(a, *p);
        else if (reads_ahead(a))
            resolve(*p, a.names[a.planned], a.start_drive, a.home, a.last);
        else
            p->how = plan::by_name;
    }
    p->exact = is_exact(a, p->pattern);
    a.plans.push_back(std::move(p));
    ++a.planned;
    return true;
}

// Out of descriptors: the lister goes, with the handles it holds, and so do
// the handles of the plans not yet reached, each plan resolved again by
// name in its turn; the reader, which reads alone by now, forgets the
// files it was asked for past the walk's plan. True when any was given
// back.
bool give_back_ahead(ahead &a) {
    bool freed = false;
    if (a.lister) {
        a.lister.reset();
        a.lister_gone = true;
        freed = true;
    }
    plan &front = *a.plans.front();
    bool forgot = dos::reader_forget(*a.reader, front.asked);
    // The walk reads the files of its plan alone, in the directory it has
    // made current: they are opened from there, and the plan's handle goes.
    if (forgot && front.how == plan::listed && front.entered && front.where && front.where != front.base &&
        dos::reader_here(*a.reader)) {
        front.where.reset();
        freed = true;
    }
    for (size_t k = 1; k < a.plans.size(); ++k) {
        plan &p = *a.plans[k];
        // A plan whose files were forgotten is listed again, whatever it holds.
        bool forgotten = forgot && p.asked > 0;
        if (!forgotten && (!p.where || p.where == p.base || p.asked > 0 || p.started)) continue;
        plan again;
        again.pattern = p.pattern;
        again.exact = p.exact;
        again.how = plan::by_name;
        p = std::move(again);
        a.all_asked = std::min(a.all_asked, k);
        freed = true;
    }
    if (a.last.where || a.exact_where) freed = true;
    a.last = last_dir();
    a.exact_where.reset();
    a.exact_dir.clear();
    return freed;
}

// The next match of a plan's search, once the last is asked for.
void advance(plan &p) {
    errno = 0;
    p.next = dos::findnext(&p.block) == 0 ? p.block.ff_name : nullptr;
    if (p.next == nullptr && cut_short()) p.cut = errno;
}

// Asks the reader for the files of the plans in order, as far as it has
// room, resolving further patterns where it has more room than those have
// files: on the lister's thread once the reader has workers, since a
// listing is work only the walk's thread would otherwise do.
void feed(ahead &a) {
    for (size_t k = a.all_asked;; ++k) {
        if (k == a.plans.size()) {
            if (!reads_ahead(a) || a.plans.size() > HOLDING_AHEAD) return;
            // The lister resolves patterns alone: none once no name taken
            // as it stands is left, nor where it would only take turns
            // with the workers for their processors.
            if (!a.lister && !a.lister_gone && a.count - a.planned > 1 && a.planned > a.last_exact &&
                dos::reader_lister_pays(*a.reader))
                a.lister = start_lister(a.names, a.planned, a.count, a.start_drive, a.home, a.last);
            if (!more(a, false)) return;
        }
        plan &p = *a.plans[k];
        if (p.how == plan::by_name && !p.started) return;  // its files are known only once it is reached
        const dos::dir_handle none;
        for (; p.next != nullptr; advance(p)) {
            if (!dos::reader_add(*a.reader, p.where ? *p.where : none, p.next)) return;
            ++p.asked;
        }
        // A plan whose files are all asked for gets no more: a run that
        // names thousands of files is not looked through again per file.
        if (k == a.all_asked) ++a.all_asked;
    }
}

}  // namespace

void ahead_deleter::operator()(ahead *a) const { delete a; }

ahead_handle start_ahead(int count, char **names, const char *exact, int start_drive,
                         std::shared_ptr<const dos::dir_handle> home, bool reading, FILEPREP prepare) {
    ahead_handle a(new ahead);
    a->count = std::max(count, 0);  // a count below 0 walks nothing, as 0 does
    a->names = names;
    a->exact = exact;
    a->start_drive = start_drive;
    for (int i = 0; exact != nullptr && i < count; ++i)
        if (exact[i]) a->last_exact = i;
    a->home = std::move(home);
    if (reading) {
        a->reader = dos::open_reader(prepare);
        // Without a handle on the start directory there is only its name
        // to go by.
        a->handles = static_cast<bool>(*a->home);
        ahead *self = a.get();
        dos::reader_on_short(*a->reader, [self] { return give_back_ahead(*self); });
    }
    return a;
}

plan &ahead_front(ahead &a) {
    if (a.plans.empty() && !more(a, true)) throw dos::broken_invariant("the walk went past its last pattern");
    return *a.plans.front();
}

const plan *ahead_following(const ahead &a) { return a.plans.size() > 1 ? a.plans[1].get() : nullptr; }

void ahead_done(ahead &a) {
    std::unique_ptr<plan> &done = a.plans.front();
    if (done->from_lister && a.lister) {
        // Its directory handles and its search (which may hold the last
        // reference to a listing) go now, on the walk's thread, as a
        // plan's do: only the plan's own memory waits to be used again.
        done->where.reset();
        done->base.reset();
        done->block.ff_reserved.reset();
        plan_done(*a.lister, done);
    }
    a.plans.pop_front();
    if (a.all_asked > 0) --a.all_asked;
}

bool ahead_all_done(const ahead &a) { return a.plans.empty() && a.planned == a.count; }

void ahead_searched(plan &p, dos::ffblk &found) {
    p.block.ff_reserved = std::move(found.ff_reserved);
    memcpy(p.block.ff_name, found.ff_name, strlen(found.ff_name) + 1);
    p.next = p.block.ff_name;
    p.started = true;
}

bool ahead_next(ahead &a, plan &p, FILE **inf, char **name) {
    if (!a.reader) throw dos::broken_invariant("a rewrite walk read ahead");
    feed(a);
    // Nothing of the plan asked for, its files before every other's: the
    // reader had room, and a file it refused would go unread.
    if (p.asked == 0 && p.next != nullptr) throw dos::broken_invariant("the reader refused a file it had room for");
    if (p.asked == 0) return false;
    *inf = dos::reader_next(*a.reader, name);
    --p.asked;
    return true;
}

void ahead_drop(ahead &a, plan &p) {
    for (; p.next != nullptr; advance(p)) {
    }
    for (char *name; p.asked > 0; --p.asked)
        if (FILE *inf = dos::reader_next(*a.reader, &name)) fclose(inf);
}

bool ahead_make_room(ahead &a) { return a.reader && dos::reader_make_room(*a.reader); }
