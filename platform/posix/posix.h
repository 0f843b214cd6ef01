// What the POSIX host layer's files share beyond dos.h: the layer's text
// streams (streams.cpp), the sources its reader reads ahead (reader.cpp)
// on the processors the run may use (processors.cpp), the destinations of
// fopen_dest until they are committed (destination.cpp, commit.cpp), and
// what a run that ends puts right (signals.cpp).
#ifndef PROTOSIFT_POSIX_H
#define PROTOSIFT_POSIX_H

#include <atomic>
#include <cassert>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>

#include "dos.h"
#include "layer.h"

namespace dos {
namespace posix {

// The handle the layer holds a directory by. With O_PATH it needs no read
// permission; without, the directory must be readable.
#ifdef PROTOSIFT_HAVE_O_PATH
constexpr int DIR_HANDLE = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int DIR_HANDLE = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// A file's change time. Whole seconds where the host gives no finer time:
// what relies on it allows for that.
inline struct timespec change_time(const struct stat &st) {
#if defined(PROTOSIFT_HAVE_ST_CTIM)
    return st.st_ctim;
#elif defined(PROTOSIFT_HAVE_ST_CTIMESPEC)
    return st.st_ctimespec;
#else
    struct timespec t;
    t.tv_sec = st.st_ctime;
    t.tv_nsec = 0;
    return t;
#endif
}

// The descriptor a handle holds its directory by (dirs.cpp).
int dir_fd(const dir_handle &dir);

// ---- Streams (streams.cpp) ------------------------------------------------

struct destination;
struct source;

struct text_file {
    int fd = -1;
    bool ended = false;            // met the Ctrl-Z or the end: nothing after it is ever read
    bool regular = false;          // read from a regular file
    bool through_stdio = false;    // read through stdio: its buffer may hold text
    bool error_pending = false;    // a read of fread_block's failed: stdio is to report it
    bool discarding = false;       // a destination given up: nothing more reaches the disk
    off_t size = 0;                // a regular file's size when it was opened
    struct timespec changed = {};  // and its change time then
    off_t at = 0;                  // how much of it has been read
    file_id id;                    // what was opened, for identify
    destination *dest = nullptr;   // set for a stream of fopen_dest
    std::unique_ptr<char[]> text;  // a written stream's stdio buffer (glibc ignores a size without one)
    std::unique_ptr<char[]> out;   // its text on the way to the disk, CR LF and all
    size_t used = 0;               // how much of `out` it fills
    bool write_failed = false;     // a write failed: the close fails too
    bool binary = false;           // read or written as it is: "\n" stays LF, CR and Ctrl-Z stay
    // A source the reader read ahead: its text not yet handed out, the
    // buffer the rest of it is read into, and the reader's slot, given back
    // when the stream is closed.
    char *ahead = nullptr;
    size_t ahead_len = 0;
    char *room = nullptr;
    size_t room_size = 0;
    int error = 0;                 // the read after the text ahead fails so
    bool prepared = false;         // the text ahead is as the reader's `prepare` left it
    int note = 0;                  // and what that said of it
    source *from = nullptr;
};

// A stream's own memory, taken before anything is opened or made: a run
// that has none left stops (std::bad_alloc) before it has changed a file.
std::unique_ptr<text_file> new_text_file(bool reading);
// A stream of this layer on fd, which it owns from here on: null, with fd
// closed, when the system has no stream to give.
FILE *stream_on(std::unique_ptr<text_file> f, int fd, bool reading, const struct stat &st);
// The layer's own record of a stream it opened; null for any other.
text_file *text_file_of(FILE *stream);
// Closes every stream of this layer still open.
void close_streams();

// Sources read have their descriptors closed later, in batches.
// The layer's opens of directories and destinations call this first, and a
// stream's open that finds no descriptor free calls it and tries again: no
// open fails for them. True when it closed any.
bool close_waiting();

// What makes a file itself, from its status.
file_id id_of(const struct stat &st);

// Opens `name` in the directory `dir` (AT_FDCWD: the current one) as
// fopen(name, "r") does: without blocking, whatever the name holds by now,
// and only a regular file, whose status fills *st. The descriptor, or -1
// with errno set. With `retry`, an open that finds no descriptor free
// closes the sources waiting to be closed and tries once more; without,
// as on a worker of the reader, errno is then EMFILE or ENFILE.
int open_source(int dir, const char *name, struct stat *st, bool retry);
// What a regular file was when it was opened, for read_text to hold its
// end against.
void opened_as(text_file *f, const struct stat &st);
// Up to `size` bytes of f's text, read from its descriptor through the
// DOS filter; 0 at its end, -1 on an error. A regular file whose size or
// change time at its end is not what it was at open changed while it was
// read: its end is an error (EIO), as what was read may be part old and
// part new. Safe on any thread for a text_file of its own.
ssize_t read_text(text_file *f, char *buf, size_t size);
// A source read has its descriptor closed later, with others in one call.
void close_source(int fd);

// ---- The processors a run may use (processors.cpp) --------------------------

// The processors of the process's affinity mask: the machine's count
// where the host has no mask to ask.
unsigned affinity_processors();
// The whole processors that the tightest CPU quota of the process's
// control groups allows (version 2's cpu.max, version 1's
// cpu.cfs_quota_us), at least 1; 0 where none holds. `root` goes before every path read: "" on
// the host itself, a tree standing in for /proc and /sys in a test.
unsigned cpu_quota(const char *root);
// Of `want` workers beside the walk's own thread, those the CPU quota
// leaves room for: as many as it allows processors but one, so none on
// one; `want` where no quota holds.
unsigned quota_workers(unsigned want, const char *root = "");

// ---- Reading ahead (reader.cpp) --------------------------------------------

// A reader's slot, which a stream of it holds until it is closed.
void give_back(source *s);

// ---- Destinations (destination.cpp, commit.cpp) ---------------------------

// A destination of fopen_dest until it is committed. Fixed slots, so that a
// signal handler can put the disk right without taking memory: a slot is
// the handler's to look at from the moment it is taken, and each file is
// recorded in it in the same held step that makes it. Names are kept
// relative to a handle on their directory: the walk changes the current
// directory while the destination is open.
struct destination {
    bool used = false;           // the slot is taken
    FILE *stream = nullptr;      // the stream, once there is one
    text_file *file = nullptr;   // null once the stream is closed
    int fd = -1;                 // the file written, kept open past the stream's close
    int dir = -1;                // the directory of temp and target
    char temp[NAME_MAX + 1] = "";    // the new file; empty when written in place
    char target[NAME_MAX + 1] = "";  // the name the new file takes, or that an append made
    int into = -1;               // the target, when the new file is copied into it at the end
    off_t keep = -1;             // an append to a regular file: its length once this run had the lock
    // What this run has added to it, and what a write under way may add
    // besides: an undo by a signal's handler, which may come in the middle
    // of that write, takes both as this run's. Each is set before what it
    // tells of may happen, and only by the run's one thread.
    std::atomic<off_t> wrote{0};
    std::atomic<off_t> in_flight{0};
    bool created = false;        // an append that made the file

    bool taken() const { return used; }
};
extern slot_table<destination> dests;
// A signal's handler reads them: only a lock-free atomic is safe there.
static_assert(std::atomic<off_t>::is_always_lock_free, "a handler reads what a write has added");

inline bool appending(const destination *d) { return d != nullptr && (d->keep >= 0 || d->created); }

// A new file of a "wx" open: removed when the run ends while its name still
// holds it. The name may hold another file by then (one it was exchanged
// with), which stays.
struct own_file {
    int dir = -1;  // -1: the slot is free
    char name[NAME_MAX + 1] = "";
    dev_t dev = 0;
    ino_t ino = 0;
};
extern own_file owns[8];

// Descriptors that a step taken with the signals held is done with, closed
// when this goes, once the hold is over: a close may wait (a network or
// FUSE file system flushes to its server), and a signal must not wait with
// it. Declared before the signal_hold, which then goes first. errno is kept.
class closing {
public:
    closing() = default;
    closing(const closing &) = delete;
    closing &operator=(const closing &) = delete;
    ~closing();
    void add(int fd);  // -1 for none

private:
    // The most one step leaves: open_own's, every stale own file's directory
    // and a new one's file and directory.
    int fd_[std::size(owns) + 2];
    size_t count_ = 0;
};

// Where a destination's name leads: a handle on the directory that holds
// the entry, its name there, and what it is when it exists.
struct entry {
    int dir = -1;
    char base[NAME_MAX + 1] = "";
    bool exists = false;
    struct stat st = {};
};

inline bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The lock that keeps two runs from writing one file at once; with `wait`
// it waits for another run's to go. -1 only when another holds it and
// `wait` is false. Async-signal-safe.
int lock_file(int fd, bool wait);
// Waits for the lock. It cannot fail: an interrupted wait is retried, and
// a file that keeps no lock is written without one.
inline void wait_for_lock(int fd) {
    [[maybe_unused]] int rc = lock_file(fd, true);
    assert(rc == 0);
}
// Opens an entry that held a regular file for writing, without waiting for
// anything: what is no longer that file is refused (EAGAIN: look again),
// its descriptor closed at once, or by `later` for a caller that holds the
// signals.
int open_regular(const entry &e, int flags);
int open_regular(const entry &e, int flags, closing &later);
// "wx": a new file of this run's own, recorded so that it goes when the
// run ends while its name still holds it. -1 with errno set on failure.
int open_own(const char *name);

// ---- The end of a run (signals.cpp) ---------------------------------------

// Puts the disk back as it was before an uncommitted destination.
// Async-signal-safe.
void undo(destination &d);
// Frees a slot, called with the signals held: from here on a handler finds
// nothing of it to put right, and its descriptors are `later`'s to close.
void release(destination &d, closing &later);
// Every signal that would end the run puts the disk right first, and so
// does the exit. Idempotent.
void guard_destinations();
// The exit closes what the layer has open and puts the disk right.
// Idempotent.
void register_exit();

}  // namespace posix
}  // namespace dos

#endif
