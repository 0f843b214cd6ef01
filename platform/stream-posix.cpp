// DOS text streams on a POSIX host. Each FILE is a stdio cookie stream over a
// file descriptor, so everything above this layer uses the standard stream
// calls: writes turn every "\n" into CR LF, reads drop every CR and end at
// the first Ctrl-Z.
#include <cerrno>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dos.h"

namespace dos {
namespace {

constexpr char CTRL_Z = 0x1A;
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

// Drops the CR bytes of buf[0, size) in place; returns the new size.
size_t drop_cr(char *buf, size_t size) {
    char *cr = static_cast<char *>(memchr(buf, '\r', size));
    if (cr == nullptr) return size;
    char *out = cr, *p = cr + 1, *end = buf + size;
#ifdef __SSE2__
    // CR LF text has a CR on every line, too many for a call per CR. Sixteen
    // bytes at a time instead: each chunk is stored whole at out, which trails
    // p, so the store covers only bytes already loaded; a CR among them is
    // dropped by taking the bytes after it from a load one byte further on.
    const __m128i crs = _mm_set1_epi8('\r');
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    while (end - p >= 32) {  // the loads reach up to 15 bytes past the chunk
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        unsigned crmask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, crs)));
        int dropped = 0;
        for (; crmask != 0; crmask &= crmask - 1) {
            int from = __builtin_ctz(crmask) - dropped;  // where the bytes after this CR go
            ++dropped;
            __m128i later = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + dropped));
            __m128i take = _mm_cmpgt_epi8(index, _mm_set1_epi8(static_cast<char>(from - 1)));
            chunk = _mm_or_si128(_mm_and_si128(take, later), _mm_andnot_si128(take, chunk));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), chunk);
        out += 16 - dropped;
        p += 16;
    }
#endif
    while (p < end) {
        char *next = static_cast<char *>(memchr(p, '\r', static_cast<size_t>(end - p)));
        char *stop = next ? next : end;
        memmove(out, p, static_cast<size_t>(stop - p));
        out += stop - p;
        p = stop + 1;
    }
    return static_cast<size_t>(out - buf);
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
        size_t len = static_cast<size_t>(n);
        if (char *z = static_cast<char *>(memchr(buf, CTRL_Z, len))) {
            f->ended = true;
            len = static_cast<size_t>(z - buf);
        }
        len = drop_cr(buf, len);
        if (len > 0) return static_cast<ssize_t>(len);
        // A block of nothing but CRs: returning 0 would read as the end.
    }
    return 0;
}

ssize_t text_write(void *cookie, const char *buf, size_t size) {
    auto *f = static_cast<text_file *>(cookie);
    char out[2 * 4096];
    size_t used = 0;
    for (const char *p = buf, *end = buf + size; p < end;) {
        if (used + 2 > sizeof out) {
            if (!write_all(f->fd, out, used)) return -1;
            used = 0;
        }
        size_t room = (sizeof out - used) / 2;
        size_t take = static_cast<size_t>(end - p) < room ? static_cast<size_t>(end - p) : room;
        const char *nl = static_cast<const char *>(memchr(p, '\n', take));
        size_t plain = nl ? static_cast<size_t>(nl - p) : take;
        memcpy(out + used, p, plain);
        used += plain;
        p += plain;
        if (nl) {
            out[used++] = '\r';
            out[used++] = '\n';
            ++p;
        }
    }
    if (used > 0 && !write_all(f->fd, out, used)) return -1;
    return static_cast<ssize_t>(size);
}

int text_close(void *cookie) {
    auto *f = static_cast<text_file *>(cookie);
    int rc = ::close(f->fd);
    delete f;
    return rc;
}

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
    cookie_io_functions_t io = {text_read, text_write, nullptr, text_close};
    FILE *fp = fopencookie(f, flags == O_RDONLY ? "r" : "w", io);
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
