// DOS text streams on a POSIX host. Each FILE is a stdio cookie stream over a
// file descriptor (fopencookie on glibc, funopen on the BSDs and macOS), so
// everything above this layer uses the standard stream calls; the bytes pass
// through the DOS text filter on their way.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <utility>
#include <vector>
#include <unistd.h>

#include "dos.h"
#include "dosform.h"
#include "posix.h"

namespace dos {
namespace {

// A written stream gathers its text in stdio's buffer (a call per line
// stays cheap) and the CR LF conversion fills one buffer twice its size,
// which leaves in writes of that size, not in 8 KiB pieces. A stream read
// here has what stdio gives it, and fread_block reads past that.
constexpr size_t STREAM_BUFFER = 1 << 16;
constexpr size_t OUT_BUFFER = 2 * STREAM_BUFFER;

struct destination;

struct text_file {
    int fd = -1;
    bool ended = false;            // met the Ctrl-Z or the end: nothing after it is ever read
    bool regular = false;          // read from a regular file
    bool buffered = false;         // read through stdio: its buffer may hold text
    bool failed = false;           // a read of fread_block's failed: stdio is to report it
    bool dropped = false;          // a destination given up: nothing more reaches the disk
    off_t size = 0;                // a regular file's size when it was opened
    off_t at = 0;                  // how much of it has been read
    file_id id;                    // what was opened, for identify
    destination *dest = nullptr;   // set for a stream of fopen_dest
    std::unique_ptr<char[]> text;  // a written stream's stdio buffer (glibc ignores a size without one)
    std::unique_ptr<char[]> out;   // its text on the way to the disk, CR LF and all
    size_t used = 0;               // how much of `out` it fills
    bool lost = false;             // a write failed: the close fails too
    bool binary = false;           // written as it is: "\n" stays LF
};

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
    off_t wrote = 0;             // what this run has added to it
    bool created = false;        // an append that made the file
};
destination dests[4];

// A new file of a "wx" open: removed when the run ends while its name still
// holds it. The name may hold another file by then (one it was exchanged
// with), which stays.
struct own_file {
    int dir = -1;  // -1: the slot is free
    char name[NAME_MAX + 1] = "";
    dev_t dev = 0;
    ino_t ino = 0;
};
own_file owns[8];

// The streams of this layer, for identify.
std::vector<std::pair<FILE *, text_file *>> open_files;

// A close is a system call of its own, and a run over thousands of small
// sources makes as many. Where close_range is, the descriptors of sources
// read wait and leave a batch at a time, each run of consecutive numbers in
// one call (5 % less time over the bench corpus). No open fails for them:
// the layer's opens of directories and destinations close them first, and
// a stream's open that finds no descriptor free closes them and tries again.
#ifdef PROTOSIFT_HAVE_CLOSE_RANGE
int waiting[32];
size_t nwaiting = 0;
#endif

void close_source(int fd) {
#ifdef PROTOSIFT_HAVE_CLOSE_RANGE
    waiting[nwaiting++] = fd;
    if (nwaiting == std::size(waiting)) posix::close_waiting();
#else
    ::close(fd);
#endif
}

// Up to `size` bytes of f's text; 0 at its end, -1 on an error.
ssize_t read_text(text_file *f, char *buf, size_t size) {
    while (!f->ended) {
        size_t ask = size;
        if (int most = injected("read"); most > 0 && static_cast<size_t>(most) < ask) ask = static_cast<size_t>(most);
        ssize_t n = ::read(f->fd, buf, ask);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return 0;
        // A regular file ends where its size said it would, so the read
        // that would give nothing is saved (one system call per file). A
        // read that gives less than asked is no end: a network or FUSE file
        // system gives a file in pieces. A size of 0 tells nothing (/proc).
        f->at += n;
        if (f->regular && f->size > 0 && f->at >= f->size) f->ended = true;
        size_t len = text_in(buf, static_cast<size_t>(n), f->ended);
        if (len > 0) return static_cast<ssize_t>(len);
        // A block of nothing but CRs: returning 0 would read as the end.
    }
    return 0;
}

ssize_t text_read(void *cookie, char *buf, size_t size) {
    auto *f = static_cast<text_file *>(cookie);
    f->buffered = true;
    if (f->failed) return -1;
    return read_text(f, buf, size);
}

bool appending(const destination *d) { return d != nullptr && (d->keep >= 0 || d->created); }

// Writes all of buf to f's file. What reaches an append is counted with the
// signals held, so that an undo knows what is its own; the run holds the
// file's lock from before its first byte, so no other run writes between.
bool write_all(text_file *f, const char *buf, size_t size) {
    if (int err = injected("write")) {
        errno = err;
        return false;
    }
    while (size > 0) {
        ssize_t n;
        if (appending(f->dest)) {
            signal_hold hold;
            n = ::write(f->fd, buf, size);
            if (n > 0) f->dest->wrote += n;
        } else {
            n = ::write(f->fd, buf, size);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buf += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool put_file(void *sink, const char *piece, size_t n) { return write_all(static_cast<text_file *>(sink), piece, n); }

ssize_t text_write(void *cookie, const char *buf, size_t size) {
    auto *f = static_cast<text_file *>(cookie);
    if (f->dropped) return static_cast<ssize_t>(size);
    if (f->binary ? write_all(f, buf, size) : text_out(buf, size, f->out.get(), OUT_BUFFER, f->used, put_file, f))
        return static_cast<ssize_t>(size);
    f->lost = true;
    return -1;
}

int text_close(void *cookie) {
    auto *f = static_cast<text_file *>(cookie);
    bool flushed = f->dropped || (!f->lost && (f->used == 0 || write_all(f, f->out.get(), f->used)));
    int rc = 0;
    if (f->regular)
        close_source(f->fd);  // read only: nothing for its close to report
    else
        rc = ::close(f->fd);
    if (!flushed) rc = -1;
    if (f->dest != nullptr) f->dest->file = nullptr;
    for (size_t i = 0; i < open_files.size(); ++i)
        if (open_files[i].second == f) {
            open_files[i] = open_files.back();
            open_files.pop_back();
            break;
        }
    delete f;
    return rc;
}

#if defined(PROTOSIFT_HAVE_FOPENCOOKIE)
FILE *open_stream(text_file *f, bool reading) {
    cookie_io_functions_t io = {text_read, text_write, nullptr, text_close};
    return fopencookie(f, reading ? "r" : "w", io);
}
#else
// funopen passes int sizes; stdio never asks for more than its buffer.
int read_int(void *cookie, char *buf, int size) {
    return static_cast<int>(text_read(cookie, buf, static_cast<size_t>(size)));
}
int write_int(void *cookie, const char *buf, int size) {
    return static_cast<int>(text_write(cookie, buf, static_cast<size_t>(size)));
}

#if !defined(PROTOSIFT_HAVE_FUNOPEN) && defined(__GLIBC__)
// glibc has no funopen. A portable build still takes the funopen path here,
// through this stand-in over glibc's own cookie streams, so that what the
// BSDs and macOS run is built and tested on Linux too.
struct funopen_calls {
    void *cookie;
    int (*read)(void *, char *, int);
    int (*write)(void *, const char *, int);
    int (*close)(void *);
};
FILE *funopen(void *cookie, int (*readfn)(void *, char *, int), int (*writefn)(void *, const char *, int),
              fpos_t (*)(void *, fpos_t, int), int (*closefn)(void *)) {
    auto *calls = new funopen_calls{cookie, readfn, writefn, closefn};
    cookie_io_functions_t io = {
        [](void *c, char *buf, size_t n) -> ssize_t {
            auto *k = static_cast<funopen_calls *>(c);
            return k->read(k->cookie, buf, static_cast<int>(n < INT_MAX ? n : INT_MAX));
        },
        [](void *c, const char *buf, size_t n) -> ssize_t {
            auto *k = static_cast<funopen_calls *>(c);
            return k->write(k->cookie, buf, static_cast<int>(n < INT_MAX ? n : INT_MAX));
        },
        nullptr,
        [](void *c) -> int {
            auto *k = static_cast<funopen_calls *>(c);
            int rc = k->close(k->cookie);
            delete k;
            return rc;
        },
    };
    FILE *fp = fopencookie(calls, readfn != nullptr ? "r" : "w", io);
    if (fp == nullptr) delete calls;
    return fp;
}
#elif !defined(PROTOSIFT_HAVE_FUNOPEN)
#error "the host has neither fopencookie nor funopen"
#endif

FILE *open_stream(text_file *f, bool reading) {
    return funopen(f, reading ? read_int : nullptr, reading ? nullptr : write_int, nullptr, text_close);
}
#endif

file_id id_of(const struct stat &st) {
    file_id id;
    id.volume = static_cast<unsigned long long>(st.st_dev);
    id.index = static_cast<unsigned long long>(st.st_ino);
    id.device = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    return id;
}

// A stream's own memory, taken before anything is opened or made: a run
// that has none left stops (std::bad_alloc) before it has changed a file.
std::unique_ptr<text_file> new_text_file(bool reading) {
    auto f = std::make_unique<text_file>();
    if (!reading) {
        f->text.reset(new char[STREAM_BUFFER]);
        f->out.reset(new char[OUT_BUFFER]);
    }
    if (open_files.size() == open_files.capacity()) open_files.reserve(2 * open_files.size() + 8);
    return f;
}

void at_exit();

void register_exit() {
    static bool registered = false;
    if (!registered) registered = atexit(at_exit) == 0;
}

// A stream of this layer on fd, which it owns from here on: null, with fd
// closed, when the system has no stream to give.
FILE *stream_on(std::unique_ptr<text_file> f, int fd, bool reading, const struct stat &st) {
    register_exit();
    f->fd = fd;
    f->id = id_of(st);
    f->regular = reading && S_ISREG(st.st_mode);
    f->size = st.st_size;
    FILE *fp = open_stream(f.get(), reading);
    if (fp == nullptr) {
        int err = errno;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    if (!reading) setvbuf(fp, f->text.get(), _IOFBF, STREAM_BUFFER);
    open_files.emplace_back(fp, f.release());  // room was made by new_text_file
    return fp;
}

// The lock that keeps two runs from writing one file at once. A lock of the
// open file description where the host has one (Linux): it does not
// conflict with flock(2), so a run inside a wrapper that locks the header
// with flock(1) takes its own, and it lasts while any descriptor of the
// description is open. Elsewhere a record lock of the process, which a
// close of any descriptor of the file by this process gives up. With
// `wait` it waits for another run's to go, and a signal that ends the run
// ends the wait. -1 only when another holds it and `wait` is false; a file
// system that keeps no locks is written without. Async-signal-safe.
int lock_file(int fd, bool wait) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    for (;;) {
        int rc = -1;
#ifdef PROTOSIFT_HAVE_OFD_LOCKS
        rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
        if (rc != 0 && errno == EINVAL)  // a kernel without them
#endif
            rc = fcntl(fd, wait ? F_SETLKW : F_SETLK, &lock);
        if (rc == 0) return 0;
        if (errno == EINTR) continue;
        return !wait && (errno == EAGAIN || errno == EACCES) ? -1 : 0;
    }
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Puts the disk back as it was before an uncommitted destination.
// Async-signal-safe.
void undo(destination &d) {
    if (d.temp[0] != '\0') {
        ::unlinkat(d.dir, d.temp, 0);
        return;
    }
    // An append is taken back only while the file holds nothing but what
    // it held and what this run added: another writer's append stays. The
    // lock is this run's from before its first byte (a run that was still
    // waiting for it has written nothing): no other run writes between the
    // look and the cut.
    if (!appending(&d) || lock_file(d.fd, false) != 0) return;
    struct stat st, now;
    off_t old = d.keep >= 0 ? d.keep : 0;
    if (fstat(d.fd, &st) != 0 || st.st_size != old + d.wrote) return;
    if (d.created && old == 0) {
        // Made by this run, and only while the name still holds it.
        if (fstatat(d.dir, d.target, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, st))
            ::unlinkat(d.dir, d.target, 0);
    } else if (d.keep >= 0) {
        static_cast<void>(::ftruncate(d.fd, d.keep));
    }
}

// Frees a slot; called with the signals held, or from the handler.
void release(destination &d) {
    d.used = false;
    if (d.fd >= 0) ::close(d.fd);
    if (d.dir >= 0) ::close(d.dir);
    if (d.into >= 0) ::close(d.into);
    d = destination();
}

// Removes a "wx" file while its name still holds it. Async-signal-safe.
void remove_own(const own_file &o) {
    struct stat st;
    if (o.dir >= 0 && fstatat(o.dir, o.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == o.dev && st.st_ino == o.ino)
        ::unlinkat(o.dir, o.name, 0);
}

// The run ends: whatever was not committed is put right, and every stream
// still open is closed, so that the exit's own flush cannot bring back what
// was undone and a run that ends from inside its walk (a fatal error, no
// memory left) leaves nothing for a leak checker to find.
void at_exit() {
    {
        signal_hold hold;
        for (destination &d : dests)
            if (d.used) {
                if (d.file != nullptr) d.file->dropped = true;
                undo(d);
                release(d);
            }
        for (own_file &o : owns) {
            remove_own(o);
            if (o.dir >= 0) ::close(o.dir);
            o = own_file();
        }
    }
    while (!open_files.empty()) fclose(open_files.back().first);  // each close takes its own entry
}

void on_ending_signal(int sig) {
    for (destination &d : dests)
        if (d.used) undo(d);
    for (const own_file &o : owns) remove_own(o);
    signal(sig, SIG_DFL);
    raise(sig);  // it acts once the handler returns, and ends the run
}

// Every signal that would end the run puts the disk right first, except
// one whose handling the run was started with (ignored, as nohup and a
// shell's background job leave it, or caught by a memory checker).
void guard_destinations() {
    static bool guarded = false;
    if (guarded) return;
    guarded = true;
    register_exit();
    const posix::signal_list &list = posix::ending_signals();
    struct sigaction sa = {};
    sa.sa_handler = on_ending_signal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < list.count; ++i) sigaddset(&sa.sa_mask, list.sig[i]);  // one handler at a time
    for (size_t i = 0; i < list.count; ++i) {
        struct sigaction now;
        if (sigaction(list.sig[i], nullptr, &now) != 0) continue;
        if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL) continue;
        sigaction(list.sig[i], &sa, nullptr);
    }
    init_console();  // which sees to the file size limit
}

#ifdef PROTOSIFT_HAVE_O_PATH
constexpr int DIR_HANDLE = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int DIR_HANDLE = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Splits `path` into a handle on its directory and its last component,
// copied to `base`. -1 with errno set on failure, else the handle.
int hold_dir(const std::string &path, char (&base)[NAME_MAX + 1]) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        errno = EISDIR;  // no name to put a file under
        return -1;
    }
    if (name.size() >= sizeof base) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::open(dir.c_str(), DIR_HANDLE);
    if (fd >= 0) memcpy(base, name.c_str(), name.size() + 1);
    return fd;
}

// Where a destination's name leads: a handle on the directory that holds
// the entry, its name there, and what it is when it exists.
struct entry {
    int dir = -1;
    char base[NAME_MAX + 1] = "";
    bool exists = false;
    struct stat st = {};
};

bool failed(entry &e, int err) {
    if (e.dir >= 0) ::close(e.dir);
    e.dir = -1;
    errno = err;
    return false;
}

// The entry that `name` stands for: the name itself, or at the end of a
// chain of symbolic links the one the last link names, which may not exist
// yet (where a new file then goes). The system resolves each directory,
// and a link is followed only where the system itself follows it for this
// user (fs.protected_symlinks refuses another's link in a sticky directory
// that others may write): each one is first followed by a stat, and only
// then is its text read. What the name reached that way is the entry found,
// by device and inode, or the name is refused.
bool locate(const char *name, entry &e) {
    std::string path = name;
    struct stat reached = {};
    int reach = -1;  // the system's answer through the first link: 0 or ENOENT; -1 for no link
    for (int hops = 0;; ++hops) {
        e.dir = hold_dir(path, e.base);
        if (e.dir < 0) return false;
        e.exists = fstatat(e.dir, e.base, &e.st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!e.exists && errno != ENOENT) return failed(e, errno);
        if (!e.exists || !S_ISLNK(e.st.st_mode)) break;
        struct stat st;
        int err = fstatat(e.dir, e.base, &st, 0) == 0 ? 0 : errno;
        if (err != 0 && err != ENOENT) return failed(e, err);  // refused, or a loop
        if (hops == 0) {
            reach = err;
            reached = st;
        }
        if (hops == 40) return failed(e, ELOOP);
        char text[PATH_MAX];
        ssize_t n = readlinkat(e.dir, e.base, text, sizeof text);
        if (n <= 0 || static_cast<size_t>(n) == sizeof text) return failed(e, n < 0 ? errno : ENAMETOOLONG);
        std::string target(text, static_cast<size_t>(n));
        size_t slash = path.rfind('/');
        path = target[0] == '/' || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
        ::close(e.dir);
        e.dir = -1;
    }
    if (reach >= 0 && ((reach == 0) != e.exists || (reach == 0 && !same_file(reached, e.st)))) return failed(e, EACCES);
    return true;
}

// A new file of this run's own in d.dir, named in d.temp, made with the
// signals held so that the slot names it before a handler can look. -1
// with errno set on failure.
int make_temp(destination &d) {
    int fd = -1;
    signal_hold hold;
    // A dot name, so that no search of the tool meets it.
    for (unsigned tries = 0; fd < 0 && tries < 100; ++tries) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(getpid()) << 16) ^
                            (tries * 2654435761u);
        snprintf(d.temp, sizeof d.temp, ".protosift-%08lx", mix & 0xffffffffu);
        fd = ::openat(d.dir, d.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) d.temp[0] = '\0';
    d.fd = fd;
    return fd;
}

// Opens an entry that held a regular file for writing, without waiting for
// anything: what is no longer that file is refused (EAGAIN: look again).
int open_regular(const entry &e, int flags) {
    int fd = ::openat(e.dir, e.base, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENXIO || errno == ENOENT) errno = EAGAIN;  // a link, a FIFO, gone
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !same_file(st, e.st)) {
        ::close(fd);
        errno = EAGAIN;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// "w" on a regular file or a free name: a new file beside it, which takes
// its name at fcommit, with the permission bits it has or a new file gets.
int open_new(entry &e, destination &d) {
    // A header the user may not write stays as it is, as an open for
    // writing would leave it, though its directory would let it be replaced.
    if (e.exists && faccessat(e.dir, e.base, W_OK, AT_EACCESS) != 0) return -1;
    d.dir = e.dir;  // the slot's from here on
    memcpy(d.target, e.base, sizeof d.target);
    int fd = make_temp(d);
    if (fd >= 0) {
        e.dir = -1;
        mode_t mode;
        if (e.exists) {
            mode = e.st.st_mode & 0777;
        } else {
            mode_t mask = umask(0);
            umask(mask);
            mode = 0666 & ~mask;
        }
        // A file system without permission bits (vfat, exfat) refuses to
        // set them: the header is then made without them.
        int refused = injected("chmod");
        if (refused == 0 && fchmod(fd, mode) != 0) refused = errno;
        if (refused == 0 || refused == EPERM || refused == ENOTSUP || refused == EOPNOTSUPP) return fd;
        errno = refused;
        return -1;
    }
    if (!e.exists || (errno != EACCES && errno != EPERM)) {
        e.dir = -1;
        return -1;
    }

    // A directory closed to new files may still hold a file that may be
    // written: the header is then made in the temporary directory and
    // copied into it at the end, so that the file is read as it was until
    // then.
    int into = open_regular(e, 0);
    e.dir = -1;
    if (into < 0) return -1;
    ::close(d.dir);
    d.dir = -1;
    const char *tmp = getenv("TMPDIR");
    int dir = ::open(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", DIR_HANDLE);
    if (dir < 0) {
        int err = errno;
        ::close(into);
        errno = err;
        return -1;
    }
    d.dir = dir;
    d.into = into;
    d.target[0] = '\0';
    return make_temp(d);
}

// "a" on a regular file or a free name: the file itself, made where it is
// not there yet, and locked against other runs to the end of this one.
int open_append(entry &e, destination &d) {
    int fd;
    {
        signal_hold hold;  // a file made now is the slot's before a handler can look
        fd = e.exists ? open_regular(e, O_APPEND)
                      : ::openat(e.dir, e.base, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            d.fd = fd;
            d.dir = e.dir;
            e.dir = -1;
            memcpy(d.target, e.base, sizeof d.target);
            d.created = !e.exists;
        }
    }
    if (fd < 0) {
        if (errno == EEXIST) errno = EAGAIN;  // made by another meanwhile: look again
        return -1;
    }
    // Two runs appending to one file take turns, so that no other run's
    // header comes between this one's pieces. The wait holds no signal.
    lock_file(fd, true);
    // The run waited for may have given up a file it had made, and taken
    // it away: then there is a name to look at again.
    struct stat st, now;
    if (fstat(fd, &st) != 0 || fstatat(d.dir, d.target, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(st, now)) {
        d.created = false;
        errno = EAGAIN;
        return -1;
    }
    signal_hold hold;
    d.keep = st.st_size;
    if (d.keep > 0) d.created = false;  // another run's header is in it by now
    return fd;
}

// Opens the destination into slot d, which holds every file made on the
// way. 0, or -1 with errno set; a failure leaves d for undo and release.
int open_dest(const char *name, bool append, destination &d) {
    for (int tries = 0; tries < 8; ++tries) {
        entry e;
        if (!locate(name, e)) return -1;
        int fd;
        if (e.exists && !S_ISREG(e.st.st_mode)) {
            ::close(e.dir);
            // A device, a FIFO, a terminal: written as it is, through the
            // name, as a shell's redirection writes it. The open waits for a
            // FIFO's reader as the shell's does, with no signal held.
            fd = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0));
            if (fd < 0) return -1;
            struct stat st;
            if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
                d.fd = fd;
                return 0;
            }
            ::close(fd);  // a regular file by now, which is not written in place
            continue;
        }
        fd = append ? open_append(e, d) : open_new(e, d);
        if (e.dir >= 0) ::close(e.dir);
        if (fd >= 0) return 0;
        if (errno != EAGAIN) return -1;
        // The name changed while it was opened: what was made goes, and the
        // name is looked at again.
        signal_hold hold;
        undo(d);
        release(d);
        d.used = true;
    }
    return -1;
}

// Copies the finished new file over the target's bytes and cuts the target
// to its length; the caller holds the target's lock. Room is taken first,
// so that a full disk or a size limit leaves the old bytes alone; an error
// of the disk after that, in a read or a write, can leave them partly
// overwritten. 0, or -1 with errno set.
int copy_into(destination &d) {
    int from = ::openat(d.dir, d.temp, O_RDONLY | O_CLOEXEC);
    struct stat st, old;
    if (from < 0 || fstat(from, &st) != 0 || fstat(d.into, &old) != 0) {
        if (from >= 0) ::close(from);
        return -1;
    }
    int rc = st.st_size > old.st_size ? posix_fallocate(d.into, 0, st.st_size) : 0;
    // Where no room can be taken ahead (a file system without it, whose
    // stand-in needs to read a file opened for writing only), the writes
    // find out.
    if (rc == EINVAL || rc == EOPNOTSUPP || rc == EBADF) rc = 0;
    static char block[1 << 16];
    off_t at = 0;
    while (rc == 0) {
        ssize_t n = ::pread(from, block, sizeof block, at);
        if (n == 0) break;
        if (n < 0) {
            if (errno != EINTR) rc = errno;
            continue;
        }
        int refused = injected("write");
        ssize_t put = refused != 0 ? (errno = refused, -1) : ::pwrite(d.into, block, static_cast<size_t>(n), at);
        if (put != n) rc = put < 0 ? errno : EIO;
        at += put > 0 ? put : 0;
    }
    ::close(from);
    // A failure before the first byte was copied leaves the old bytes, and
    // no more of them than there were.
    if (rc != 0 && at == 0) static_cast<void>(::ftruncate(d.into, old.st_size));
    if (rc == 0 && ::ftruncate(d.into, at) != 0) rc = errno;
    if (rc == 0) return 0;
    errno = rc;
    return -1;
}

// Puts a finished new file under the target's name: a rename where the
// directory allows it, else a copy into the old file. Nothing here waits
// with a signal held; only a lock another run holds is waited for.
int put_in_place(destination &d) {
    if (d.into < 0) {
        {
            signal_hold hold;
            int refused = injected("rename");
            int rc = refused != 0 ? (errno = refused, -1) : ::renameat(d.dir, d.temp, d.dir, d.target);
            if (rc == 0) {
                d.temp[0] = '\0';
                return 0;
            }
        }
        // A directory that lets no one replace another's file (sticky):
        // the file may still be written, if a regular file is what it is.
        if (errno != EPERM && errno != EACCES) return -1;
        entry e;
        e.dir = d.dir;
        memcpy(e.base, d.target, sizeof e.base);
        bool there = fstatat(d.dir, d.target, &e.st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(e.st.st_mode);
        d.into = there ? open_regular(e, 0) : -1;
        if (d.into < 0) {
            errno = EPERM;
            return -1;
        }
    }
    // Two runs copying into one file take turns: each leaves a whole
    // header. The old length is the one found with the lock held.
    lock_file(d.into, true);
    signal_hold hold;
    int rc = copy_into(d);
    ::unlinkat(d.dir, d.temp, 0);
    d.temp[0] = '\0';
    return rc;
}

// "wx": a new file of this run's own, recorded so that it goes when the
// run ends while its name still holds it. -1 with errno set on failure.
int open_own(const char *name) {
    char base[NAME_MAX + 1];
    int dir = hold_dir(name, base);
    if (dir < 0) return -1;
    signal_hold hold;
    own_file *slot = nullptr;
    for (own_file &o : owns) {
        struct stat st;
        bool stale = o.dir >= 0 && !(fstatat(o.dir, o.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == o.dev &&
                                      st.st_ino == o.ino);
        if (stale) {
            ::close(o.dir);
            o = own_file();
        }
        if (o.dir < 0) slot = &o;
    }
    int fd = slot != nullptr ? ::openat(dir, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    struct stat st;
    if (slot == nullptr) errno = EMFILE;
    if (fd < 0 || fstat(fd, &st) != 0) {
        int err = errno;
        if (fd >= 0) {
            ::unlinkat(dir, base, 0);
            ::close(fd);
        }
        ::close(dir);
        errno = err;
        return -1;
    }
    slot->dir = dir;
    memcpy(slot->name, base, sizeof slot->name);
    slot->dev = st.st_dev;
    slot->ino = st.st_ino;
    return fd;
}

text_file *find(FILE *stream) {
    for (const auto &[fp, file] : open_files)
        if (fp == stream) return file;
    return nullptr;
}

}  // namespace

FILE *fopen(const char *name, const char *mode) {
    int flags = 0;
    bool reading = strcmp(mode, "r") == 0, own = strcmp(mode, "wx") == 0;
    if (reading)
        // The open must not block, whatever the name holds by now (a FIFO
        // swapped in since the search); for the regular files that are read
        // O_NONBLOCK changes nothing, so it stays set.
        flags = O_RDONLY | O_NONBLOCK;
    else if (strcmp(mode, "w") == 0)
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    else if (strcmp(mode, "a") == 0)
        flags = O_WRONLY | O_CREAT | O_APPEND;
    else if (!own) {
        errno = EINVAL;
        return nullptr;
    }
    std::unique_ptr<text_file> f = new_text_file(reading);
    int fd;
    if (own) {
        guard_destinations();
        posix::close_waiting();
        fd = open_own(name);
    } else {
        fd = ::open(name, flags | O_CLOEXEC, 0666);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE) && posix::close_waiting())
            fd = ::open(name, flags | O_CLOEXEC, 0666);
    }
    if (fd < 0) return nullptr;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : 0;
    if (err == 0 && reading && !S_ISREG(st.st_mode)) err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;  // as on DOS
    if (err != 0) {
        ::close(fd);
        errno = err;
        return nullptr;
    }
    return stream_on(std::move(f), fd, reading, st);
}

FILE *fopen_dest(const char *name, const char *mode) {
    bool append = mode[0] == 'a', binary = mode[0] != '\0' && mode[1] == 'b';
    if ((!append && mode[0] != 'w') || mode[binary ? 2 : 1] != '\0') {
        errno = EINVAL;
        return nullptr;
    }
    posix::close_waiting();
    destination *d = nullptr;
    for (destination &slot : dests)
        if (!slot.used) d = &slot;
    if (d == nullptr) {
        errno = EMFILE;
        return nullptr;
    }
    guard_destinations();
    std::unique_ptr<text_file> file = new_text_file(false);
    d->used = true;  // empty: a handler that looks finds nothing to put right yet
    int fd = -1;
    struct stat st;
    if (open_dest(name, append, *d) == 0 && fstat(d->fd, &st) == 0) fd = fcntl(d->fd, F_DUPFD_CLOEXEC, 0);
    text_file *f = file.get();
    FILE *stream = fd >= 0 ? stream_on(std::move(file), fd, false, st) : nullptr;
    if (stream == nullptr) {
        int err = errno;
        signal_hold hold;
        undo(*d);
        release(*d);
        errno = err;
        return nullptr;
    }
    d->file = f;
    f->dest = d;
    f->binary = binary;
    d->stream = stream;
    return stream;
}

int fcommit(FILE *stream) {
    posix::close_waiting();
    destination *d = nullptr;
    for (destination &slot : dests)
        if (slot.used && slot.stream == stream) d = &slot;
    if (d == nullptr) return fclose(stream) == 0 ? 0 : -1;
    int rc = fclose(stream) == 0 ? 0 : -1;
    if (rc == 0 && d->temp[0] != '\0') rc = put_in_place(*d);
    int err = errno;
    signal_hold hold;
    if (rc != 0) undo(*d);
    release(*d);
    errno = err;
    return rc;
}

int copymode(FILE *from, FILE *to) {
    if (int err = injected("chmod")) {
        errno = err;
        return -1;
    }
    text_file *a = find(from), *b = find(to);
    int in = a != nullptr ? a->fd : fileno(from), out = b != nullptr ? b->fd : fileno(to);
    struct stat st;
    if (in < 0 || out < 0) {
        errno = EBADF;
        return -1;
    }
    if (fstat(in, &st) != 0) return -1;
    // The permission bits only: a set-user or set-group bit would come with
    // the owner of the new file, not of the old one.
    return fchmod(out, st.st_mode & 0777);
}

namespace posix {

bool close_waiting() {
#ifdef PROTOSIFT_HAVE_CLOSE_RANGE
    if (nwaiting == 0) return false;
    std::sort(waiting, waiting + nwaiting);
    for (size_t i = 0, j; i < nwaiting; i = j) {
        for (j = i + 1; j < nwaiting && waiting[j] == waiting[j - 1] + 1; ++j) {
        }
        if (close_range(static_cast<unsigned>(waiting[i]), static_cast<unsigned>(waiting[j - 1]), 0) != 0)
            for (size_t k = i; k < j; ++k) ::close(waiting[k]);  // a kernel without it
    }
    nwaiting = 0;
    return true;
#else
    return false;
#endif
}

}  // namespace posix

size_t fread_block(char *buf, size_t size, FILE *stream) {
    text_file *f = nullptr;
    for (const auto &[fp, file] : open_files)
        if (fp == stream) f = file;
    if (f == nullptr || f->buffered) return fread(buf, 1, size, stream);
    ssize_t n = read_text(f, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    // Only stdio can set the stream's error indicator: a read through it
    // that fails.
    f->failed = true;
    fgetc(stream);
    return 0;
}

bool identify(const char *name, file_id *id) {
    struct stat st;
    if (::stat(name, &st) != 0) return false;
    *id = id_of(st);
    return true;
}

bool identify(FILE *stream, file_id *id) {
    for (const auto &[fp, file] : open_files)
        if (fp == stream && file != nullptr) {
            *id = file->id;
            return true;
        }
    int fd = fileno(stream);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return false;
    *id = id_of(st);
    return true;
}

// glibc ignores setvbuf's size without a buffer of the caller's, so the
// 512-byte block that makes both streams interleave as on DOS is given here.
static char stdout_block[512];

void init_console() {
    static bool done = false;
    if (done) return;
    done = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int null = ::open("/dev/null", O_RDONLY);  // the lowest free descriptor: this one
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            ::close(null);
        }
    }
    // Past the file size limit a write then fails and is reported (and a
    // destination put right), rather than the signal ending the run unseen.
    struct sigaction now;
    if (sigaction(SIGXFSZ, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) signal(SIGXFSZ, SIG_IGN);
    setvbuf(stderr, nullptr, _IONBF, 0);
    if (isatty(STDOUT_FILENO))
        setvbuf(stdout, nullptr, _IONBF, 0);
    else
        setvbuf(stdout, stdout_block, _IOFBF, sizeof stdout_block);
}

}  // namespace dos
