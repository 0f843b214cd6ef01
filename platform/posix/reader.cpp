// The reader on a POSIX host: the sources of a walk opened, checked and
// read ahead on worker threads, each into a slot of a ring, and handed to
// the walk in the order it asked for them. The walk takes from the ring's
// tail; a slot that no worker has claimed yet it fills itself, so that one
// worker or none is the same path, with the walk doing all the work. While
// the slot it needs is a worker's and not ready, the walk reads ahead
// itself, as a worker would, so that it never idles while there is a file
// to read.
//
// Memory is fixed: each worker reads into a share-sized buffer of its own,
// which stays in its processor's cache, and keeps what the reader's
// `prepare` leaves (the marker lines, mostly) in an arena of its own that
// the walk gives back in the order the worker filled it; the walk reads
// what it reads itself, and the rest of a larger file, in one buffer, and
// keeps what it reads ahead in an arena of its own too.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "dos.h"
#include "posix.h"

namespace dos {
namespace posix {

// Where a worker keeps what it read ahead: a ring of bytes, filled by the
// worker alone and given back by the walk, both in the worker's order.
struct arena {
    char *bytes = nullptr;
    size_t filled = 0;                // bytes the worker has taken, wrapping ones included
    std::atomic<size_t> given{0};     // bytes the walk has given back
};

// A file asked for, and what its open and first read made of it. The
// slot's state says whose it is, and it moves in one order: idle (the
// walk's, to fill with a name), queued (asked for: the claimer's once
// claimed), working (the claimer's), ready (the walk's, to take), taken
// (the walk's stream holds it), idle again. A walk that comes to read
// alone puts what was claimed past its own back to queued once it is
// ready, and reads it itself.
struct source {
    enum state_t { idle, queued, working, ready, taken };
    std::atomic<int> state{idle};
    reader *owner = nullptr;
    int dir = AT_FDCWD;
    char name[NAME_MAX + 1] = "";
    bool too_long = false;   // a name longer than any the system has
    int fd = -1;             // open while the text is not all read
    int err = 0;             // the open failed so
    bool handed_back = false;  // a worker could not go on (no descriptor, no room): the walk reads it
    struct stat st = {};
    char *text = nullptr;    // what was kept of its text: in an arena, or the walk's buffer
    size_t len = 0;
    arena *kept_in = nullptr;  // the worker's arena that holds it, up to `kept_to`
    size_t kept_to = 0;
    off_t at = 0;            // the bytes of the file read so far
    bool ended = false;      // all its text was read
    int read_err = 0;        // the read after the text read ahead fails so
    int note = 0;            // what the reader's `prepare` said of the text
};

}  // namespace posix

using namespace posix;

// The ring. The walk alone adds and takes, in order; workers and the walk
// claim in order too, each slot once, by moving `claimed` on, which a walk
// that comes to read alone closes for good. Waits spin a little before
// they sleep, since a wake-up is a system call on each side; a worker's
// every wait ends once `quit` says the walk reads alone or has ended, and
// the walk waits only for a slot claimed, which its claimer makes ready
// whatever happens.
struct reader {
    std::unique_ptr<source[]> slots;
    size_t size = 0;
    std::atomic<size_t> added{0}, claimed{0};
    size_t taken = 0;
    // The walk's own buffer: a file it reads itself, and the rest of any
    // file read ahead. One stream is read at a time.
    std::unique_ptr<char[]> walk_text;
    bool walk_text_held = false;
    // The workers' own: a share to read into, and an arena, each; past
    // them the arena of what the walk reads ahead.
    std::unique_ptr<char[]> scratch, arena_bytes;
    std::unique_ptr<arena[]> arenas;
    std::atomic<bool> tight{false};   // out of descriptors: the walk reads alone from here on
    std::atomic<bool> stop{false};    // the walk has ended
    // Sleeping: the workers on `work`, the walk on `done`.
    std::mutex m;
    std::condition_variable work, done;
    std::atomic<unsigned> sleepers{0};
    std::atomic<bool> walk_sleeps{false};
    text_prep prepare = nullptr;
    unsigned want = 0;       // the workers to start, once `start_at` files are asked for
    size_t start_at = 0;
    bool asked = false;      // the environment gave the count
    std::unique_ptr<std::thread[]> threads;  // `want` of them
    std::atomic<unsigned> started{0};
    std::atomic<bool> broken{false};  // a worker found a slot in a state it cannot be in
    std::function<bool()> give_back_ahead;  // the walk's, out of descriptors
    char name[NAME_MAX + 1] = "";  // the name of the file taken last

    source &at(size_t i) { return slots[i % size]; }
};

namespace {

// Workers at most, when the environment does not say. Past four the walk
// itself, which writes the header, is what the run waits for, and more
// workers only contend in the kernel for the process's descriptor table
// and take processors (or their hyperthread siblings) from the walk and
// the lister (doc/performance.md).
constexpr unsigned AUTO_WORKERS = 4;
// Below this many workers of its own count the reader leaves the walk's
// listings to the walk: its thread and theirs take every processor the run
// may use, a lister beside them only takes turns with them, and the walk
// keeps pace with up to three workers while it lists. Four outrun it.
constexpr unsigned LISTER_FROM = AUTO_WORKERS;
// Without a count from the environment no thread is started until a walk
// has asked for this many files: below it the threads cost more than they
// save.
constexpr size_t AUTO_START = 64;
// Slots of the ring for each worker: a file that takes long (a large one,
// a worker the machine put aside) holds up the walk only once the workers
// have read that far past it.
constexpr size_t RING = 8;
// Fewer workers get the slots of four all the same: the walk reads ahead
// into them too, and one worker with eight ran out of slots to claim while
// the walk read ahead beside it.
constexpr size_t FEWEST_SLOTS = RING * AUTO_WORKERS;
// A worker's arena: room for what its slots keep, a share at the least.
constexpr size_t ARENA = 2 * READ_SHARE;
// Below this many descriptors the walk reads alone.
constexpr rlim_t TIGHT_LIMIT = 256;
// How long a wait spins before it sleeps, in rounds of a pause: at most,
// and at the least once spinning has not paid.
constexpr int SPINS = 4000;
constexpr int FEWEST_SPINS = 50;
// Slots queued before the walk wakes a sleeping worker; one worker woken
// wakes the next while there is more to claim. Fewer the walk reads itself.
constexpr size_t WAKE_AT = 4;

[[noreturn]] void throw_broken(const char *what) { throw broken_invariant(what); }

// `claimed` once the walk reads alone: no claim is made again.
constexpr size_t CLOSED = SIZE_MAX;

// What ends every wait of a worker's.
bool quit(const reader &r) { return r.tight.load() || r.stop.load(); }

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Spins until `ready` holds, for a while: true when it does. A thread's
// spins are halved each time they end in a sleep all the same, and grow
// again while they end in time: where processors are scarce the thread
// waited for may be the one kept off a processor by the spinning.
thread_local int spins = SPINS;

template <typename Ready>
bool spin(Ready ready) {
    for (int i = 0; i < spins; ++i) {
        if (ready()) {
            spins = std::min(SPINS, 2 * spins);
            return true;
        }
        pause();
    }
    if (ready()) return true;
    spins = std::max(FEWEST_SPINS, spins / 2);
    return false;
}

// PROTOSIFT_WORKERS as a count from 1 to 64; 0 where it is not one.
unsigned asked_workers() {
    const char *v = getenv("PROTOSIFT_WORKERS");
    if (v == nullptr || *v < '1' || *v > '9') return 0;
    char *end;
    unsigned long n = strtoul(v, &end, 10);
    return *end == '\0' && n <= 64 ? static_cast<unsigned>(n) : 0;
}

// Where the use of arena `a` ends once `n` more bytes are kept in it in
// one piece: the end of the arena is skipped where they do not fit there.
size_t kept_end(const arena &a, size_t n) {
    size_t at = a.filled % ARENA;
    return a.filled + (at + n > ARENA ? ARENA - at : 0) + n;
}

// Room for `n` bytes in a worker's arena, once the walk has given back
// enough: where they go, and where the arena's use then ends. The walk
// gives back what it took before the slot it waits for, so room comes
// while it takes in order; once it reads alone or has ended it may never
// come: null, and nothing taken.
char *room_in(const reader &r, arena &a, size_t n, size_t &to) {
    to = kept_end(a, n);
    size_t from = to - n;
    injected("worker");
    auto room = [&] { return to - a.given.load() <= ARENA; };
    while (!room()) {
        if (quit(r)) return nullptr;
        if (!spin([&] { return room() || quit(r); })) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    a.filled = to;
    return a.bytes + from % ARENA;
}

// Opens the slot's file as fopen would, reads its first share into `into`
// and prepares it there. A file read ahead (by a worker, or by the walk
// with an arena of its own) then keeps what is left in `keep`. On the
// walk's thread an open short of descriptors closes the sources waiting to
// be closed and tries again; a worker leaves that to the walk. A file read
// ahead that finds none hands its slot back, to be read in its turn.
void fill(source &s, char *into, arena *keep, bool walk) {
    s.fd = s.too_long ? (errno = ENAMETOOLONG, -1) : open_source(s.dir, s.name, &s.st, walk);
    s.err = s.fd < 0 ? errno : 0;
    s.handed_back = keep != nullptr && s.fd < 0 && (s.err == EMFILE || s.err == ENFILE);
    s.text = into;
    s.len = 0;
    s.kept_in = nullptr;
    s.at = 0;
    s.ended = false;
    s.read_err = 0;
    if (s.fd < 0) return;
    text_file t;  // reads as the stream would
    t.fd = s.fd;
    opened_as(&t, s.st);
    while (s.len < READ_SHARE) {
        ssize_t n = read_text(&t, into + s.len, READ_SHARE - s.len);
        if (n < 0) {
            s.read_err = errno;
            break;
        }
        if (n == 0) t.ended = true;
        s.len += static_cast<size_t>(n);
        if (t.ended) break;
    }
    s.at = t.at;
    s.ended = t.ended;
    if (text_prep prepare = s.owner->prepare) s.len = prepare(into, s.len, &s.note);
    if (keep != nullptr) {
        s.text = room_in(*s.owner, *keep, s.len, s.kept_to);
        if (s.text == nullptr) {
            ::close(s.fd);
            s.fd = -1;
            s.handed_back = true;
            return;
        }
        memcpy(s.text, into, s.len);
        s.kept_in = keep;
    }
    // The walk's closes wait to be made with others in one call; a worker
    // closes its own at once, as the batch's lock would cost the workers
    // more than their closes do.
    if (s.ended || s.read_err != 0) {
        if (walk)
            close_source(s.fd);
        else
            ::close(s.fd);
        s.fd = -1;
    }
}

// A slot the walk waits for is ready: the walk is woken if it sleeps.
void finished(reader &r, source &s) {
    s.state.store(source::ready);
    if (r.walk_sleeps.load()) {
        std::lock_guard<std::mutex> lock(r.m);
        r.done.notify_one();
    }
}

// Claims the next queued slot: its index, or false when none is queued or
// the walk reads alone (`claimed` is CLOSED then).
bool claim(reader &r, size_t &i) {
    for (size_t c = r.claimed.load(); c < r.added.load();)
        if (r.claimed.compare_exchange_weak(c, c + 1)) {
            i = c;
            return true;
        }
    return false;
}

bool queued(reader &r) { return r.stop.load() || (!r.tight.load() && r.claimed.load() < r.added.load()); }

void start_worker(reader &r, unsigned k);

void work(reader *rp, unsigned k) {
    reader &r = *rp;
    if (k + 1 < r.want) start_worker(r, k + 1);
    char *scratch = r.scratch.get() + k * READ_SHARE;
    arena &mine = r.arenas[k];
    for (;;) {
        size_t i;
        if (claim(r, i)) {
            source &s = r.at(i);
            int was = source::queued;
            if (!s.state.compare_exchange_strong(was, source::working)) r.broken.store(true);
            injected("worker");
            // Another worker for what is left, if one sleeps.
            if (r.sleepers.load() > 0 && r.claimed.load() < r.added.load()) {
                std::lock_guard<std::mutex> lock(r.m);
                r.work.notify_one();
            }
            fill(s, scratch, &mine, false);
            injected("worker");
            finished(r, s);
            continue;
        }
        if (spin([&] { return queued(r); }) && !r.stop.load()) continue;
        std::unique_lock<std::mutex> lock(r.m);
        r.sleepers.fetch_add(1);
        while (!queued(r)) r.work.wait(lock);
        r.sleepers.fetch_sub(1);
        if (r.stop.load()) return;
    }
}

// Starts worker `k`, which starts the next before it sets to work: the
// walk waits for one thread's start, not for all of them. Every worker is
// started with the ending signals held, which it keeps.
void start_worker(reader &r, unsigned k) {
    try {
        r.threads[k] = std::thread(work, &r, k);
        // Worker k may have started k + 1 by now, and counted it.
        for (unsigned now = r.started.load(); now < k + 1 && !r.started.compare_exchange_weak(now, k + 1);) {
        }
    } catch (const std::system_error &) {
        // The walk reads what no thread does.
    } catch (const std::bad_alloc &) {
        // Nor memory for the thread's own record: this may be a worker,
        // which nothing thrown may leave.
    }
}

// Starts the workers, with their memory: none where there is no memory
// for it, the walk then reading alone.
void start_workers(reader &r) {
    // The CPU quota is read only now, so that a walk too small for workers
    // is spared reading it.
    if (r.start_at != 0 && (r.want = quota_workers(r.want)) == 0) return;
    try {
        r.scratch.reset(new char[r.want * READ_SHARE]);
        r.arena_bytes.reset(new char[(r.want + 1) * ARENA]);
        r.arenas.reset(new arena[r.want + 1]);
        r.threads.reset(new std::thread[r.want]);
    } catch (const std::bad_alloc &) {
        r.want = 0;
        return;
    }
    for (unsigned k = 0; k <= r.want; ++k) r.arenas[k].bytes = r.arena_bytes.get() + k * ARENA;
    signal_hold hold;
    start_worker(r, 0);
}

// Waits until `ready` holds, which a worker makes so.
template <typename Ready>
void wait_for(reader &r, Ready ready) {
    if (spin(ready)) return;
    std::unique_lock<std::mutex> lock(r.m);
    r.walk_sleeps.store(true);
    while (!ready()) r.done.wait(lock);
    r.walk_sleeps.store(false);
}

// While the slot the walk needs is a worker's and not ready, the walk
// reads the next slot no one has claimed, as a worker would, into the
// walk's own arena, and true; false when there is none to claim or no
// room for a whole share, which no one else would give back. `walk_text`
// is free to read into, as no stream holds it.
bool read_ahead(reader &r) {
    arena &mine = r.arenas[r.want];
    if (kept_end(mine, READ_SHARE) - mine.given.load() > ARENA) return false;
    size_t c = r.claimed.load();
    if (c >= r.added.load()) return false;  // CLOSED too
    if (!r.claimed.compare_exchange_strong(c, c + 1)) return true;  // a worker took it: the next, then
    source &s = r.at(c);
    int was = source::queued;
    if (!s.state.compare_exchange_strong(was, source::working)) throw_broken("the walk read ahead a slot out of turn");
    injected("walk");
    fill(s, r.walk_text.get(), &mine, true);
    s.state.store(source::ready);
    return true;
}

// Gives back what a slot kept in its worker's arena.
void give_arena(source &s) {
    if (s.kept_in != nullptr) s.kept_in->given.store(s.kept_to);
    s.kept_in = nullptr;
}

// From here on the walk reads alone: no slot is claimed again, and what
// the workers read ahead of slot `from` is given back once ready, to be
// read again in its turn, descriptors and all, so that the descriptors are
// the walk's alone. Every claimer makes its slot ready: a worker that
// waits for room sees `tight` and hands its slot back.
void tighten(reader &r, size_t from) {
    r.tight.store(true);
    size_t end = r.claimed.exchange(CLOSED);
    if (end == CLOSED || end < from || end > r.added.load()) throw_broken("a slot was claimed out of turn");
    injected("walk");
    for (size_t i = from; i < end; ++i) {
        source &s = r.at(i);
        wait_for(r, [&] { return s.state.load() == source::ready; });
        if (s.fd >= 0) ::close(s.fd);
        s.fd = -1;
        give_arena(s);
        s.state.store(source::queued);
    }
}

// Short of descriptors on the walk's own open: the workers give theirs
// back (slot `from` on is read again in its turn), and so does the walk
// what it holds ahead. True when anything may have come free.
bool make_room(reader &r, size_t from) {
    bool freed = false;
    if (r.started.load() > 0 && !r.tight.load()) {
        tighten(r, from);
        freed = true;
    }
    if (r.give_back_ahead && r.give_back_ahead()) freed = true;
    return freed;
}

}  // namespace

void reader_deleter::operator()(reader *r) const {
    {
        std::lock_guard<std::mutex> lock(r->m);
        r->stop.store(true);
        r->work.notify_all();
    }
    for (unsigned k = 0; k < r->started.load(); ++k) r->threads[k].join();  // each started the next
    for (size_t i = 0; i < r->size; ++i) {
        source &s = r->slots[i];
        if (s.fd >= 0 && s.state.load() != source::taken) ::close(s.fd);
    }
    delete r;
}

reader_handle open_reader(text_prep prepare) {
    unsigned asked = asked_workers();
    unsigned cpus = asked != 0 ? 0 : affinity_processors() - 1;  // beside the walk's own
    reader_handle r(new reader);
    r->prepare = prepare;
    if (asked != 0) {
        r->want = asked == 1 ? 0 : asked;  // one worker is the walk's own thread
        r->start_at = 0;
        r->asked = true;
    } else {
        r->want = std::min(AUTO_WORKERS, cpus);
        r->start_at = AUTO_START;
    }
    // Workers hold descriptors of their own, and so do the files read
    // ahead: under a tight limit the walk reads alone, as it always did,
    // and every descriptor is its own.
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < TIGHT_LIMIT) r->want = 0;
    r->size = r->want == 0 ? 1 : std::max(FEWEST_SLOTS, RING * static_cast<size_t>(r->want));
    r->slots.reset(new source[r->size]);
    for (size_t i = 0; i < r->size; ++i) r->slots[i].owner = r.get();
    r->walk_text.reset(new char[READ_SHARE]);
    return r;
}

unsigned reader_workers(const reader &r) { return r.started.load(); }

bool reader_lister_pays(const reader &r) { return r.want > 0 && (r.asked || r.want >= LISTER_FROM); }

void reader_on_short(reader &r, std::function<bool()> give_back) { r.give_back_ahead = std::move(give_back); }

bool reader_make_room(reader &r) { return make_room(r, r.taken); }

bool reader_forget(reader &r, size_t kept) {
    if (r.started.load() > 0 && !r.tight.load()) return false;
    size_t end = r.added.load();
    if (r.taken + kept > end) throw_broken("more files were kept than were asked for");
    // Past the walk's own, every slot is queued and unclaimed: tightening
    // put back what the workers had.
    for (size_t i = r.taken + kept; i < end; ++i) {
        source &s = r.at(i);
        if (s.state.load() != source::queued || s.fd >= 0) throw_broken("a slot forgotten was not queued");
        s.state.store(source::idle);
    }
    r.added.store(r.taken + kept);
    return true;
}

bool reader_here(reader &r) {
    if (r.started.load() > 0 && !r.tight.load()) return false;
    for (size_t i = r.taken, end = r.added.load(); i < end; ++i) r.at(i).dir = AT_FDCWD;
    return true;
}

size_t reader_ahead(const reader &r) { return r.started.load() > 0 && !r.tight.load() ? r.size : 0; }

bool reader_add(reader &r, const dir_handle &dir, const char *name) {
    size_t i = r.added.load();
    source &s = r.at(i);
    if (s.state.load() != source::idle) return false;
    s.dir = dir ? dir_fd(dir) : AT_FDCWD;
    size_t len = strlen(name);
    s.too_long = len > NAME_MAX;  // its open fails as fopen's would
    if (s.too_long) len = NAME_MAX;
    memcpy(s.name, name, len);
    s.name[len] = '\0';
    s.state.store(source::queued);
    r.added.store(i + 1);
    if (i == r.start_at && r.want > 0 && !r.tight.load()) start_workers(r);
    if (r.sleepers.load() > 0 && r.claimed.load() + WAKE_AT <= i + 1) {
        std::lock_guard<std::mutex> lock(r.m);
        r.work.notify_one();
    }
    return true;
}

FILE *reader_next(reader &r, char **name) {
    if (r.taken == r.added.load() || r.walk_text_held) {
        errno = r.walk_text_held ? EBUSY : EINVAL;
        return nullptr;
    }
    size_t i = r.taken;
    source &s = r.at(i);
    injected("walk");
    if (r.broken.load()) throw_broken("a worker found a slot out of turn");
    size_t c = i;
    if (r.tight.load()) {
        if (s.state.load() != source::queued) throw_broken("a slot read alone was not queued");
        fill(s, r.walk_text.get(), nullptr, true);
    } else if (r.claimed.compare_exchange_strong(c, i + 1)) {
        fill(s, r.walk_text.get(), nullptr, true);  // no worker has it: the walk reads it now
    } else {
        if (c <= i) throw_broken("a slot was taken before it was claimed");
        auto is_ready = [&] { return s.state.load() == source::ready; };
        while (!is_ready() && read_ahead(r)) {
        }
        wait_for(r, is_ready);
    }
    // A worker short of descriptors (or of room) hands its file back: the
    // workers give theirs back, and the walk reads alone from here on.
    if (s.handed_back) {
        if (!r.tight.load()) tighten(r, i + 1);
        s.handed_back = false;
        fill(s, r.walk_text.get(), nullptr, true);
    }
    // The walk's own open short of descriptors (even what its closes
    // freed): whatever is held ahead is given back before it fails.
    if (s.fd < 0 && (s.err == EMFILE || s.err == ENFILE) && make_room(r, i + 1)) fill(s, r.walk_text.get(), nullptr, true);
    s.state.store(source::taken);
    ++r.taken;

    memcpy(r.name, s.name, sizeof r.name);
    *name = r.name;
    if (s.fd < 0 && s.err != 0) {
        give_back(&s);
        errno = s.err;
        return nullptr;
    }
    std::unique_ptr<text_file> f = new_text_file(true);
    r.walk_text_held = true;
    f->ahead = s.text;
    f->ahead_len = s.len;
    f->room = r.walk_text.get();  // the rest of it
    f->room_size = READ_SHARE;
    f->error = s.read_err;
    f->prepared = r.prepare != nullptr;
    f->note = s.note;
    f->at = s.at;
    f->ended = s.ended;
    f->from = &s;
    FILE *fp = stream_on(std::move(f), s.fd, true, s.st);
    if (fp == nullptr) {
        int err = errno;
        give_back(&s);
        errno = err;
    }
    return fp;
}

namespace posix {

void give_back(source *s) {
    s->fd = -1;
    give_arena(*s);
    s->owner->walk_text_held = false;
    s->state.store(source::idle);
}

}  // namespace posix
}  // namespace dos
