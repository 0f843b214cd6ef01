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
    int fd;
    bool ended = false;            // met the Ctrl-Z or the end: nothing after it is ever read
    bool regular = false;          // read from a regular file
    bool buffered = false;         // read through stdio: its buffer may hold text
    bool failed = false;           // a read of fread_block's failed: stdio is to report it
    bool dropped = false;          // a destination given up: nothing more reaches the disk
    file_id id;                    // what was opened, for identify
    destination *dest = nullptr;   // set for a stream of fopen_dest
    std::unique_ptr<char[]> text;  // a written stream's stdio buffer (glibc ignores a size without one)
    std::unique_ptr<char[]> out;   // its text on the way to the disk, CR LF and all
    size_t used = 0;               // how much of `out` it fills
    bool lost = false;             // a write failed: the close fails too
    bool binary = false;           // written as it is: "\n" stays LF
};

// A destination of fopen_dest until it is committed. Fixed slots, so that a
// signal handler can put the disk right without taking memory. Names are
// kept relative to a handle on their directory: the walk changes the
// current directory while the destination is open.
struct destination {
    FILE *stream = nullptr;      // null: the slot is free
    text_file *file = nullptr;   // null once the stream is closed
    int fd = -1;                 // a descriptor of its own, alive after the stream's close
    int dir = -1;                // the directory of temp and target
    char temp[NAME_MAX + 1] = "";    // the new file; empty when written in place
    char target[NAME_MAX + 1] = "";  // the name the new file takes, or that an append made
    int into = -1;               // the target, when the new file is copied into it at the end
    off_t keep = -1;             // an append to a regular file: its old length
    off_t wrote = 0;             // what this run has added to it
    bool created = false;        // an append that made the file
};
destination dests[4];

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
        ssize_t n = ::read(f->fd, buf, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return 0;
        // A regular file gives less than asked only at its end: the read
        // that would return 0 is saved (one system call per file).
        if (f->regular && static_cast<size_t>(n) < size) f->ended = true;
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

// Writes all of buf to f's file. What reaches an append is counted, with
// the signals held and the file locked against other runs of the tool, so
// that an undo (which takes the same lock) knows what is its own.
bool write_all(text_file *f, const char *buf, size_t size) {
    if (int err = injected("write")) {
        errno = err;
        return false;
    }
    while (size > 0) {
        ssize_t n;
        if (appending(f->dest)) {
            signal_hold hold;
            flock(f->fd, LOCK_EX);
            n = ::write(f->fd, buf, size);
            if (n > 0) f->dest->wrote += n;
            flock(f->fd, LOCK_UN);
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

FILE *stream_on(int fd, bool reading, const struct stat &st, text_file **made = nullptr) {
    auto *f = new text_file;
    f->fd = fd;
    f->id = id_of(st);
    f->regular = reading && S_ISREG(st.st_mode);
    FILE *fp = open_stream(f, reading);
    if (fp == nullptr) {
        int err = errno;
        ::close(fd);
        delete f;
        errno = err;
        return nullptr;
    }
    if (!reading) {
        f->text.reset(new char[STREAM_BUFFER]);
        setvbuf(fp, f->text.get(), _IOFBF, STREAM_BUFFER);
        f->out.reset(new char[OUT_BUFFER]);
    }
    open_files.emplace_back(fp, f);
    if (made != nullptr) *made = f;
    return fp;
}

// Puts the disk back as it was before an uncommitted destination.
// Async-signal-safe.
void undo(destination &d) {
    if (d.temp[0] != '\0') {
        ::unlinkat(d.dir, d.temp, 0);
        return;
    }
    // An append is taken back only while the file holds nothing but what
    // it held and what this run added: another run's append stays. The
    // lock keeps other runs from writing between the look and the cut.
    if (!appending(&d)) return;
    flock(d.fd, LOCK_EX);
    struct stat st;
    if (fstat(d.fd, &st) != 0 || st.st_size != (d.created ? 0 : d.keep) + d.wrote) return;
    if (d.created)
        ::unlinkat(d.dir, d.target, 0);
    else if (d.keep >= 0)
        static_cast<void>(::ftruncate(d.fd, d.keep));
}

void release(destination &d) {
    if (d.fd >= 0) ::close(d.fd);
    if (d.dir >= 0) ::close(d.dir);
    if (d.into >= 0) ::close(d.into);
    d = destination();
}

// The run ends before a destination was committed; the exit's own flush
// must not bring back what was undone.
void drop_uncommitted() {
    for (destination &d : dests)
        if (d.stream != nullptr) {
            if (d.file != nullptr) d.file->dropped = true;
            undo(d);
            release(d);
        }
}

void on_ending_signal(int sig) {
    for (destination &d : dests)
        if (d.stream != nullptr) undo(d);
    signal(sig, SIG_DFL);
    raise(sig);  // it acts once the handler returns, and ends the run
}

void guard_destinations() {
    static bool guarded = false;
    if (guarded) return;
    guarded = true;
    atexit(drop_uncommitted);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;  // left as nohup set it
        struct sigaction sa = {};
        sa.sa_handler = on_ending_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
    init_console();  // which sees to the file size limit
}

// Follows a chain of symbolic links to the name at its end, which may not
// exist yet. False on a loop or an error other than a missing name.
bool resolve_links(std::string &path) {
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
        if (!S_ISLNK(st.st_mode)) return true;
        if (hops == 40) {
            errno = ELOOP;
            return false;
        }
        std::string target(PATH_MAX, '\0');
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return false;
        target.resize(static_cast<size_t>(n));
        size_t slash = path.rfind('/');
        path = target[0] == '/' || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
    }
}

#ifdef PROTOSIFT_HAVE_O_PATH
constexpr int DIR_HANDLE = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int DIR_HANDLE = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Splits `path` into a handle on its directory, kept in d.dir, and its last
// component, copied to `base`. False with errno set on failure.
bool hold_dir(const std::string &path, destination &d, char (&base)[NAME_MAX + 1]) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() >= sizeof base) {
        errno = ENAMETOOLONG;
        return false;
    }
    d.dir = ::open(dir.c_str(), DIR_HANDLE);
    if (d.dir < 0) return false;
    memcpy(base, name.c_str(), name.size() + 1);
    return true;
}

// A new file of this run's own in d.dir, named in d.temp. -1 with errno
// set on failure.
int make_temp(destination &d) {
    int fd = -1;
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
    return fd;
}

// A new file beside d.target, with the permission bits the target has, or
// that a new file gets. -1 with errno set on failure.
int new_beside(destination &d) {
    int fd = make_temp(d);
    if (fd < 0) return -1;
    struct stat old;
    mode_t mode;
    if (fstatat(d.dir, d.target, &old, 0) == 0) {
        mode = old.st_mode & 0777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    int refused = injected("chmod");
    if (refused != 0 || fchmod(fd, mode) != 0) {
        int err = refused != 0 ? refused : errno;
        ::close(fd);
        ::unlinkat(d.dir, d.temp, 0);
        d.temp[0] = '\0';
        errno = err;
        return -1;
    }
    return fd;
}

// A directory closed to new files may still hold a file that may be
// written: the header is then made in the temporary directory and copied
// into it at the end, so that the file is read as it was until then.
int made_elsewhere(const std::string &target, destination &d) {
    d.into = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (d.into < 0) return -1;
    const char *tmp = getenv("TMPDIR");
    d.dir = ::open(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", DIR_HANDLE);
    int fd = d.dir >= 0 ? make_temp(d) : -1;
    if (fd < 0) {
        int err = errno;
        if (d.dir >= 0) ::close(d.dir);
        ::close(d.into);
        d = destination();
        errno = err;
    }
    return fd;
}

// Copies the finished new file over the target's bytes and cuts the target
// to its length. Room is taken first, so that a full disk or a size limit
// leaves the old bytes alone; a write error after that can leave them
// partly overwritten. 0, or -1 with errno set.
int copy_into(destination &d) {
    int from = ::openat(d.dir, d.temp, O_RDONLY | O_CLOEXEC);
    // Two runs copying into one file take turns: each leaves a whole header.
    // The old length is the one found with the lock held.
    flock(d.into, LOCK_EX);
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

int open_dest(const char *name, bool append, destination &d) {
    struct stat st;
    std::string target = name;
    if (append) {
        // Through a link to a file not there yet, the file made is the
        // link's target, and a failed run takes that away again.
        const char *end = resolve_links(target) ? target.c_str() : name;
        int fd = ::open(end, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            d.created = hold_dir(end, d, d.target);
            return fd;
        }
        if (errno != EEXIST) return -1;
        fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) d.keep = st.st_size;
        return fd;
    }
    if (!target.empty() && target.back() != '/') {  // else no name to put a new file under
        if (!resolve_links(target)) return -1;
        bool exists = ::stat(target.c_str(), &st) == 0;
        // A header the user may not write stays as it is, as an open for
        // writing would leave it, though its directory would let it be replaced.
        if (exists && S_ISREG(st.st_mode) && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return -1;
        if (!exists || S_ISREG(st.st_mode)) {
            int fd = hold_dir(target, d, d.target) ? new_beside(d) : -1;
            if (fd >= 0 || (errno != EACCES && errno != EPERM)) return fd;
            if (d.dir >= 0) ::close(d.dir);
            d = destination();
            return made_elsewhere(target, d);
        }
    }
    // A device, a FIFO, a terminal: written as it is.
    return ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

}  // namespace

FILE *fopen(const char *name, const char *mode) {
    int flags;
    bool reading = strcmp(mode, "r") == 0;
    if (reading)
        // The open must not block, whatever the name holds by now (a FIFO
        // swapped in since the search); for the regular files that are read
        // O_NONBLOCK changes nothing, so it stays set.
        flags = O_RDONLY | O_NONBLOCK;
    else if (strcmp(mode, "w") == 0)
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    else if (strcmp(mode, "wx") == 0)
        flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    else if (strcmp(mode, "a") == 0)
        flags = O_WRONLY | O_CREAT | O_APPEND;
    else {
        errno = EINVAL;
        return nullptr;
    }
    int fd = ::open(name, flags | O_CLOEXEC, 0666);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && posix::close_waiting())
        fd = ::open(name, flags | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : 0;
    if (err == 0 && reading && !S_ISREG(st.st_mode)) err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;  // as on DOS
    if (err != 0) {
        ::close(fd);
        errno = err;
        return nullptr;
    }
    return stream_on(fd, reading, st);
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
        if (slot.stream == nullptr) d = &slot;
    if (d == nullptr) {
        errno = EMFILE;
        return nullptr;
    }
    guard_destinations();
    // A signal now would find a new file that no slot names yet: it waits
    // until the slot does, and then takes the file away.
    signal_hold hold;
    destination fresh;
    int fd = open_dest(name, append, fresh);
    struct stat st;
    int own = -1;
    if (fd >= 0 && fstat(fd, &st) == 0) own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    text_file *file = nullptr;
    FILE *stream = own >= 0 ? stream_on(fd, false, st, &file) : nullptr;
    if (stream == nullptr) {
        int err = errno;
        if (own < 0 && fd >= 0) ::close(fd);
        if (own >= 0) ::close(own);
        if (fresh.temp[0] != '\0') ::unlinkat(fresh.dir, fresh.temp, 0);
        if (fresh.dir >= 0) ::close(fresh.dir);
        errno = err;
        return nullptr;
    }
    *d = fresh;
    d->fd = own;
    d->file = file;
    file->dest = d;
    file->binary = binary;
    d->stream = stream;  // last: from here on a signal handler sees the slot
    return stream;
}

int fcommit(FILE *stream) {
    posix::close_waiting();
    destination *d = nullptr;
    for (destination &slot : dests)
        if (slot.stream == stream) d = &slot;
    if (d == nullptr) return fclose(stream) == 0 ? 0 : -1;
    int rc = fclose(stream) == 0 ? 0 : -1;
    if (rc == 0 && d->temp[0] != '\0') {
        // The name changes in one step, and only now that every byte is written.
        signal_hold hold;
        if (d->into < 0) {
            int refused = injected("rename");
            rc = refused != 0 ? (errno = refused, -1) : ::renameat(d->dir, d->temp, d->dir, d->target);
            // A directory that lets no one replace another's file (sticky):
            // the file may still be written.
            if (rc != 0 && (errno == EPERM || errno == EACCES)) {
                d->into = ::openat(d->dir, d->target, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
                if (d->into < 0) errno = EPERM;
            }
        }
        if (d->into >= 0) {
            rc = copy_into(*d);
            ::unlinkat(d->dir, d->temp, 0);
        }
        if (rc == 0) d->temp[0] = '\0';
    }
    if (rc != 0)
        undo(*d);
    else
        d->created = false;  // committed: the file stays
    release(*d);
    return rc;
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
