// The patterns of a read-only walk resolved ahead of it, and the lister
// that resolves them on a thread of its own.
#include "plans.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "dos.h"
#include "toollib.h"

namespace {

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
        // lists it again in its turn, when they may have given them back.
        if (errno == EMFILE || errno == ENFILE)
            p.how = plan::by_name;
        else
            p.message = errno != 0 && errno != ENOENT ? plan::unlisted : plan::no_files;
        return;
    }
    p.how = plan::listed;
    p.next = p.block.ff_name;
    p.matches = 1 + dos::findleft(&p.block);
}

}  // namespace

void resolve(plan &p, const char *pattern, int start_drive, const std::shared_ptr<const dos::dir_handle> &home,
             last_dir &last) {
    // What fails in looking ahead fails in its turn, if it does then: a
    // pattern that no memory was left for is resolved again by name when
    // the walk reaches it.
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

struct lister {
    char **names;
    int next, count;  // the next pattern to resolve, and the end
    size_t plans, files;  // how far ahead it may go
    int start_drive;
    std::shared_ptr<const dos::dir_handle> home;
    last_dir last;
    std::mutex m;
    std::condition_variable resolved, room;
    std::deque<std::unique_ptr<plan>> ready;  // resolved, not yet taken by the walk
    // What each plan resolved and not yet done with matched, in order, and
    // all of them but the oldest (the one the walk reads, or is about to).
    std::deque<size_t> held;
    size_t files_past = 0;
    bool stop = false;    // the walk has ended
    bool ended = false;   // the lister has: every pattern resolved, or no memory for another plan
    // The lister waits for room: until fewer than `resume_below` plans are
    // held and the files past the oldest are fewer than `files`.
    bool waiting = false;
    size_t resume_below = 0;
    std::thread thread;
};

namespace {

void list_ahead(lister *l) {
    for (;;) {
        int i;
        {
            std::unique_lock<std::mutex> lock(l->m);
            auto room = [l] { return l->held.size() < l->resume_below && l->files_past < l->files; };
            l->resume_below = l->plans;
            if (!l->stop && !room()) {
                // Held back by the count of plans (one file each, say), it
                // goes on once half of them are done, to resolve that many
                // in one go: a wake-up per plan cost the walk a system call
                // per file named.
                if (l->held.size() >= l->plans) l->resume_below = l->plans / 2 + 1;
                l->waiting = true;
                l->room.wait(lock, [l, &room] { return l->stop || room(); });
                l->waiting = false;
            }
            if (l->stop || l->next == l->count) break;
            i = l->next;
        }
        // No memory for a plan, or for the lister's own records of it: the
        // walk resolves the rest itself.
        std::unique_ptr<plan> p;
        try {
            // The seam's answer is a tight machine's: no memory here.
            if (dos::injected("lister") != 0) throw std::bad_alloc();
            p = std::make_unique<plan>();
        } catch (const std::bad_alloc &) {
            break;
        }
        p->pattern = i;
        p->from_lister = true;
        resolve(*p, l->names[i], l->start_drive, l->home, l->last);
        std::lock_guard<std::mutex> lock(l->m);
        try {
            l->held.push_back(p->matches);
            try {
                l->ready.push_back(std::move(p));
            } catch (const std::bad_alloc &) {
                l->held.pop_back();
                throw;
            }
        } catch (const std::bad_alloc &) {
            break;  // the lock goes with the loop, and is taken again below
        }
        if (l->held.size() > 1) l->files_past += l->held.back();
        ++l->next;
        l->resolved.notify_one();
    }
    std::lock_guard<std::mutex> lock(l->m);
    l->ended = true;
    l->resolved.notify_one();
}

}  // namespace

void lister_deleter::operator()(lister *l) const {
    {
        std::lock_guard<std::mutex> lock(l->m);
        l->stop = true;
        l->room.notify_one();
    }
    if (l->thread.joinable()) l->thread.join();
    delete l;
}

lister_handle start_lister(char **names, int from, int count, size_t plans, size_t files, int start_drive,
                           std::shared_ptr<const dos::dir_handle> home, const last_dir &last) {
    lister_handle l(new lister{names, from, count, plans, files, start_drive, std::move(home), last, {}, {}, {}, {},
                               {}, 0, false, false, false, 0, {}});
    // Its thread holds the signals that end a run: only the walk's takes them.
    dos::signal_hold hold;
    try {
        l->thread = std::thread(list_ahead, l.get());
    } catch (const std::system_error &) {
        return nullptr;
    } catch (const std::bad_alloc &) {
        return nullptr;  // the walk resolves them itself
    }
    return l;
}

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

void plan_done(lister &l) {
    std::lock_guard<std::mutex> lock(l.m);
    // The walk is done only with plans it took, each once.
    if (l.held.size() <= l.ready.size()) throw dos::broken_invariant("the walk was done with a plan it never took");
    l.held.pop_front();
    if (!l.held.empty()) {
        if (l.files_past < l.held.front()) throw dos::broken_invariant("the lister lost count of its files");
        l.files_past -= l.held.front();
    }
    if (l.waiting && l.held.size() < l.resume_below && l.files_past < l.files) l.room.notify_one();
}
