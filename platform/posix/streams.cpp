// The layer's text streams on a POSIX host. Each FILE is a stdio cookie
// stream over a file descriptor (fopencookie on glibc, funopen on the BSDs
// and macOS), so everything above this layer uses the standard stream
// calls; the bytes pass through the DOS text filter on their way. The
// descriptors of sources read are closed in batches.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>
#include <unistd.h>

#include "dos.h"
#include "dosform.h"
#include "posix.h"

namespace dos {
using namespace posix;
namespace {

// A written stream gathers its text in stdio's buffer (a call per line
// stays cheap) and the CR LF conversion fills one buffer twice its size,
// which leaves in writes of that size, not in 8 KiB pieces. A stream read
// here has what stdio gives it, and fread_block reads past that.
constexpr size_t STREAM_BUFFER = 1 << 16;
constexpr size_t OUT_BUFFER = 2 * STREAM_BUFFER;

// The streams of this layer, for identify.
std::vector<std::pair<FILE *, text_file *>> open_files;

// A close is a system call of its own, and a run over thousands of small
// sources makes as many. Where close_range is, the descriptors of sources
// read wait and leave a batch at a time, each run of consecutive numbers in
// one call. No open fails for them:
// the layer's opens of directories and destinations close them first, and
// a stream's open that finds no descriptor free closes them and tries again.
#ifdef PROTOSIFT_HAVE_CLOSE_RANGE
int waiting[32];
size_t nwaiting = 0;
// The reader's workers close their sources too. Never destroyed: a worker
// may still close one while the exit runs.
std::mutex &waiting_lock = *new std::mutex;

// Closes the waiting descriptors, the lock held: true when there were any.
bool close_held() {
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
}
#endif

// What a read stream hands out next: the text read ahead first, then the
// descriptor's. 0 at the end, -1 on an error.
ssize_t next_text(text_file *f, char *buf, size_t size) {
    if (f->ahead_len > 0) {
        size_t n = std::min(size, f->ahead_len);
        memcpy(buf, f->ahead, n);
        f->ahead += n;
        f->ahead_len -= n;
        return static_cast<ssize_t>(n);
    }
    if (f->error != 0) {
        errno = f->error;
        return -1;
    }
    return read_text(f, buf, size);
}

ssize_t text_read(void *cookie, char *buf, size_t size) {
    auto *f = static_cast<text_file *>(cookie);
    f->through_stdio = true;
    if (f->error_pending) return -1;
    return next_text(f, buf, size);
}

// Writes all of buf to f's file. A write may wait (a slow or hung network
// or FUSE file system), so no signal is held across it: an append's slot
// says beforehand how much it may add, and an undo that comes in the
// middle takes what lies between what the run had written and that much
// more as its own. The run holds the file's lock from before its first
// byte, so no other run writes between.
bool write_all(text_file *f, const char *buf, size_t size) {
    if (injected_failure("write")) return false;
    destination *d = appending(f->dest) ? f->dest : nullptr;
    while (size > 0) {
        if (d != nullptr) d->in_flight = static_cast<off_t>(size);
        ssize_t n = ::write(f->fd, buf, size);
        if (d != nullptr) {
            if (n > 0) d->wrote += n;
            d->in_flight = 0;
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
    if (f->discarding) return static_cast<ssize_t>(size);
    if (f->binary ? write_all(f, buf, size) : text_out(buf, size, f->out.get(), OUT_BUFFER, f->used, put_file, f))
        return static_cast<ssize_t>(size);
    f->write_failed = true;
    return -1;
}

int text_close(void *cookie) {
    auto *f = static_cast<text_file *>(cookie);
    bool flushed = f->discarding || (!f->write_failed && (f->used == 0 || write_all(f, f->out.get(), f->used)));
    int rc = 0;
    if (f->regular) {
        if (f->fd >= 0) close_source(f->fd);  // read only: nothing for its close to report
    } else {
        rc = ::close(f->fd);
    }
    if (!flushed) rc = -1;
    if (f->dest != nullptr) f->dest->file = nullptr;
    if (f->from != nullptr) give_back(f->from);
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

}  // namespace

namespace posix {

void close_source(int fd) {
#ifdef PROTOSIFT_HAVE_CLOSE_RANGE
    std::lock_guard<std::mutex> lock(waiting_lock);
    waiting[nwaiting++] = fd;
    if (nwaiting == std::size(waiting)) close_held();
#else
    ::close(fd);
#endif
}

namespace {

// Whether a regular file read to its end is still what was opened: a file
// rewritten in place between two reads would give part of each text.
bool unchanged(const text_file *f) {
    struct stat st;
    if (fstat(f->fd, &st) != 0) return false;
    return st.st_size == f->size && change_time(st).tv_sec == f->changed.tv_sec &&
           change_time(st).tv_nsec == f->changed.tv_nsec;
}

}  // namespace

void opened_as(text_file *f, const struct stat &st) {
    f->regular = S_ISREG(st.st_mode);
    f->size = st.st_size;
    f->changed = change_time(st);
}

ssize_t read_text(text_file *f, char *buf, size_t size) {
    while (!f->ended) {
        size_t ask = size;
        if (int most = injected("read"); most > 0 && static_cast<size_t>(most) < ask) ask = static_cast<size_t>(most);
        ssize_t n = ::read(f->fd, buf, ask);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            // Short of the size taken at open, the file lost its end while
            // it was read: what was read is not the file.
            if (f->regular && (f->at < f->size || !unchanged(f))) {
                errno = EIO;
                return -1;
            }
            return 0;
        }
        // A regular file ends where its size said it would, so the read
        // that would give nothing is saved (one system call per file). A
        // read that gives less than asked is no end: a network or FUSE file
        // system gives a file in pieces. A size of 0 tells nothing (/proc).
        f->at += n;
        if (f->regular && f->size > 0 && f->at >= f->size) {
            f->ended = true;
            if (!unchanged(f)) {
                errno = EIO;
                return -1;
            }
        }
        size_t len = f->binary ? static_cast<size_t>(n) : text_in(buf, static_cast<size_t>(n), f->ended);
        if (len > 0) return static_cast<ssize_t>(len);
        // A block of nothing but CRs: returning 0 would read as the end.
    }
    return 0;
}

int open_source(int dir, const char *name, struct stat *st, bool retry) {
    // The open must not block, whatever the name holds by now (a FIFO
    // swapped in since the search); for the regular files that are read
    // O_NONBLOCK changes nothing, so it stays set.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    int fd = ::openat(dir, name, flags);
    if (fd < 0 && retry && (errno == EMFILE || errno == ENFILE) && close_waiting()) fd = ::openat(dir, name, flags);
    if (fd < 0) return -1;
    int err = fstat(fd, st) != 0 ? errno : 0;
    if (err == 0 && !S_ISREG(st->st_mode)) err = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;  // as on DOS
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

std::unique_ptr<text_file> new_text_file(bool reading) {
    auto f = std::make_unique<text_file>();
    if (!reading) {
        f->text.reset(new char[STREAM_BUFFER]);
        f->out.reset(new char[OUT_BUFFER]);
    }
    if (open_files.size() == open_files.capacity()) open_files.reserve(2 * open_files.size() + 8);
    return f;
}

FILE *stream_on(std::unique_ptr<text_file> f, int fd, bool reading, const struct stat &st) {
    register_exit();
    f->fd = fd;
    f->id = id_of(st);
    opened_as(f.get(), st);
    f->regular = reading && f->regular;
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

text_file *text_file_of(FILE *stream) {
    for (const auto &[fp, file] : open_files)
        if (fp == stream) return file;
    return nullptr;
}

void close_streams() {
    while (!open_files.empty()) fclose(open_files.back().first);  // each close takes its own entry
}

bool close_waiting() {
#ifdef PROTOSIFT_HAVE_CLOSE_RANGE
    std::lock_guard<std::mutex> lock(waiting_lock);
    return close_held();
#else
    return false;
#endif
}

}  // namespace posix

FILE *fopen(const char *name, const char *mode) {
    int flags = 0;
    bool raw = strcmp(mode, "rb") == 0;
    bool reading = raw || strcmp(mode, "r") == 0, own = strcmp(mode, "wx") == 0;
    if (strcmp(mode, "w") == 0)
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    else if (strcmp(mode, "a") == 0)
        flags = O_WRONLY | O_CREAT | O_APPEND;
    else if (!reading && !own) {
        errno = EINVAL;
        return nullptr;
    }
    std::unique_ptr<text_file> f = new_text_file(reading);
    f->binary = raw;
    struct stat st;
    int fd;
    if (reading) {
        fd = open_source(AT_FDCWD, name, &st, true);
    } else {
        if (own) {
            guard_destinations();
            close_waiting();
            fd = open_own(name);
        } else {
            fd = ::open(name, flags | O_CLOEXEC, 0666);
            if (fd < 0 && (errno == EMFILE || errno == ENFILE) && close_waiting())
                fd = ::open(name, flags | O_CLOEXEC, 0666);
        }
        if (fd >= 0 && fstat(fd, &st) != 0) {
            int err = errno;
            ::close(fd);
            errno = err;
            return nullptr;
        }
    }
    if (fd < 0) return nullptr;
    return stream_on(std::move(f), fd, reading, st);
}

// A name is a name on this host, however it came.
FILE *fopen_typed(const char *name) { return fopen(name, "r"); }

namespace {

// A read of fread_block's or fread_span's that failed: only stdio can set
// the stream's error indicator, by a read through it that fails.
void report(text_file *f, FILE *stream) {
    f->error_pending = true;
    fgetc(stream);
}

}  // namespace

size_t fread_block(char *buf, size_t size, FILE *stream) {
    text_file *f = text_file_of(stream);
    if (f == nullptr || f->through_stdio) return fread(buf, 1, size, stream);
    ssize_t n = next_text(f, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    report(f, stream);
    return 0;
}

char *fread_prepared(FILE *stream, size_t *n, int *note) {
    text_file *f = text_file_of(stream);
    if (f == nullptr || !f->prepared) return nullptr;
    f->prepared = false;
    *n = f->ahead_len;
    *note = f->note;
    f->ahead_len = 0;
    return f->ahead;
}

char *fread_span(FILE *stream, char *buf, size_t size, size_t *n) {
    text_file *f = text_file_of(stream);
    if (f == nullptr || f->through_stdio || (f->ahead_len == 0 && f->room == nullptr)) {
        *n = fread_block(buf, size, stream);
        return buf;
    }
    if (f->ahead_len > 0) {
        char *span = f->ahead;
        *n = f->ahead_len;
        f->ahead_len = 0;
        return span;
    }
    ssize_t got = f->error != 0 ? (errno = f->error, -1) : read_text(f, f->room, f->room_size);
    if (got < 0) {
        report(f, stream);
        got = 0;
    }
    *n = static_cast<size_t>(got);
    return f->room;
}

}  // namespace dos
