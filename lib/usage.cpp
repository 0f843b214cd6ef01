// The start-up banner and the usage line.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dos.h"
#include "toollib.h"

void banner(const char *fmt, ...) {
    dos::init_console();
    putchar('\n');
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fputs("\n\n", stdout);
}

void usage(const char *prog_name) {
    dos::init_console();
    // A backslash wins; only without one do '/' and then ':' count.
    const char *sep = strrchr(prog_name, '\\');
    if (sep == nullptr) sep = strrchr(prog_name, '/');
    if (sep == nullptr) sep = strrchr(prog_name, ':');
    const char *short_name = sep ? sep + 1 : prog_name;
    const char *extension = strrchr(short_name, '.');
    int len = extension ? static_cast<int>(extension - short_name) : static_cast<int>(strlen(short_name));
    printf("\nUsage: %.*s %s\n", len, short_name, usage_text);
    flush_console();
    exit(0);
}
