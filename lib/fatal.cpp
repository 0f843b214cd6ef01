// The ways out for an error that ends the run, and names as messages show
// them.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dos.h"
#include "toollib.h"

// Here, beside printable, so that a walk alone needs no usage_text.
BOOL silent = 0;

void fatal(const char *fmt, ...) {
    dos::init_console();
    FILE *out = silent ? stderr : stdout;
    fputs("Fatal error: ", out);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(out, fmt, ap);
    va_end(ap);
    exit(1);
}

void console_failed(void) {
    dos::init_console();
    fputs("Can't write standard output.\n", stderr);
    exit(1);
}

void flush_console(void) {
    if (fflush(stdout) != 0 || ferror(stdout)) console_failed();
}

namespace {

// The length of the character at p: a well-formed UTF-8 sequence (no
// overlong form, no surrogate, nothing past U+10FFFF), else one byte. A
// terminating NUL is never part of a sequence.
size_t char_length(const unsigned char *p) {
    unsigned c = p[0];
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
    if (n == 1) return 1;
    unsigned lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80, hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi) return 1;
    for (size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 1;
    return n;
}

// Whether the character of n bytes at p is a control (see printable).
bool is_control(const unsigned char *p, size_t n) {
    if (n == 1) return p[0] < 0x20 || p[0] == 0x7F || (p[0] >= 0x80 && p[0] <= 0x9F);
    return n == 2 && p[0] == 0xC2 && p[1] <= 0x9F;
}

}  // namespace

const char *printable(const char *name) {
    const auto *p = reinterpret_cast<const unsigned char *>(name);
    size_t n = 0;
    // Names are mostly printable ASCII, passed over a byte at a time.
    for (; *p != '\0'; p += n) {
        if (*p >= 0x20 && *p < 0x7F)
            n = 1;
        else if (is_control(p, n = char_length(p)))
            break;
    }
    if (*p == '\0') return name;
    // One message shows at most two names; four copies leave room.
    static std::string shown[4];
    static unsigned next = 0;
    std::string &copy = shown[next++ % 4];
    copy = name;
    for (size_t at = static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(name)); at < copy.size(); at += n) {
        const auto *c = reinterpret_cast<const unsigned char *>(copy.c_str()) + at;
        n = char_length(c);
        if (is_control(c, n)) copy.replace(at, n, n, '?');
    }
    return copy.c_str();
}
