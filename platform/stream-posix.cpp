// DOS text streams on a POSIX host. Each FILE is a stdio cookie stream over a
// file descriptor (fopencookie on glibc, funopen on the BSDs and macOS), so
// everything above this layer uses the standard stream calls; the bytes pass
// through the DOS text filter on their way.
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dos.h"
#include "dosform.h"

namespace dos {
namespace {

constexpr size_t STREAM_BUFFER = 1 << 16;  // a file's buffer size is not observable

struct text_file {
    int fd;
    bool ended;  // met the Ctrl-Z: nothing after it is ever read
    char buffer[STREAM_BUFFER];  // glibc ignores setvbuf's size without one
};

bool write_all(int fd, const char *buf, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, buf, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buf += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t text_read(void *cookie, char *buf, size_t size) {
    auto *f = static_cast<text_file *>(cookie);
    while (!f->ended) {
        ssize_t n = ::read(f->fd, buf, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return 0;
        size_t len = text_in(buf, static_cast<size_t>(n), f->ended);
        if (len > 0) return static_cast<ssize_t>(len);
        // A block of nothing but CRs: returning 0 would read as the end.
    }
    return 0;
}

bool put_fd(void *sink, const char *piece, size_t n) { return write_all(*static_cast<int *>(sink), piece, n); }

ssize_t text_write(void *cookie, const char *buf, size_t size) {
    auto *f = static_cast<text_file *>(cookie);
    return text_out(buf, size, put_fd, &f->fd) ? static_cast<ssize_t>(size) : -1;
}

int text_close(void *cookie) {
    auto *f = static_cast<text_file *>(cookie);
    int rc = ::close(f->fd);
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

FILE *fopen(const char *name, const char *mode) {
    int flags;
    switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
    }
    // A FIFO must not block the open; reading is blocking again below.
    int fd = ::open(name, flags | O_CLOEXEC | (flags == O_RDONLY ? O_NONBLOCK : 0), 0666);
    if (fd < 0) return nullptr;
    if (flags == O_RDONLY) {
        struct stat st;
        int err = 0;
        // O_NONBLOCK changes nothing for a regular file; anything else reads
        // blocking as usual.
        if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && fcntl(fd, F_SETFL, O_RDONLY) != 0))
            err = errno;
        else if (S_ISDIR(st.st_mode))
            err = EISDIR;  // DOS never opened a directory as a file
        if (err != 0) {
            ::close(fd);
            errno = err;
            return nullptr;
        }
    }
    auto *f = new text_file;
    f->fd = fd;
    f->ended = false;
    FILE *fp = open_stream(f, flags == O_RDONLY);
    if (fp == nullptr) {
        ::close(fd);
        delete f;
        return nullptr;
    }
    setvbuf(fp, f->buffer, _IOFBF, sizeof f->buffer);
    return fp;
}

// glibc ignores setvbuf's size without a buffer of the caller's, so the
// 512-byte block that makes both streams interleave as on DOS is given here.
static char stdout_block[512];

void init_console() {
    setvbuf(stderr, nullptr, _IONBF, 0);
    if (isatty(STDOUT_FILENO))
        setvbuf(stdout, nullptr, _IONBF, 0);
    else
        setvbuf(stdout, stdout_block, _IOFBF, sizeof stdout_block);
}

}  // namespace dos
