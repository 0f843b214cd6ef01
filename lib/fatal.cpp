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

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

}  // namespace

const char *printable(const char *name) {
    const char *p = name;
    while (*p != '\0' && !is_control(*p)) ++p;
    if (*p == '\0') return name;
    // One message shows at most two names; four copies leave room.
    static std::string shown[4];
    static unsigned next = 0;
    std::string &copy = shown[next++ % 4];
    copy = name;
    for (char &c : copy)
        if (is_control(c)) c = '?';
    return copy.c_str();
}
