// The start-up banner and the usage line.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "toollib.h"

void banner(const char *fmt, ...) {
    putchar('\n');
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fputs("\n\n", stdout);
}

void usage(const char *prog_name) {
    // A backslash wins; only without one do '/' and then ':' count.
    const char *sep = strrchr(prog_name, '\\');
    if (sep == nullptr) sep = strrchr(prog_name, '/');
    if (sep == nullptr) sep = strrchr(prog_name, ':');
    const char *short_name = sep ? sep + 1 : prog_name;
    const char *extension = strrchr(short_name, '.');
    int len = extension ? static_cast<int>(extension - short_name) : static_cast<int>(strlen(short_name));
    printf("\nUsage: %.*s %s\n", len, short_name, usage_text);
    // A usage line nobody could read is no success.
    if (fflush(stdout) != 0) {
        fputs("Can't write standard output.\n", stderr);
        exit(1);
    }
    exit(0);
}
