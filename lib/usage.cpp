// The start-up banner and the usage line.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dos.h"
#include "toollib.h"

void banner(const char *fmt, ...) {
    dos::init_console();
    if (silent) return;
    putchar('\n');
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fputs("\n\n", stdout);
}

void usage_line(FILE *out, const char *prog_name) {
    dos::init_console();
    // A backslash wins; only without one do '/' and then ':' count.
    const char *sep = strrchr(prog_name, '\\');
    if (sep == nullptr) sep = strrchr(prog_name, '/');
    if (sep == nullptr) sep = strrchr(prog_name, ':');
    const char *short_name = sep ? sep + 1 : prog_name;
    // Searched from the short name on, so a dot in a directory is no extension:
    // "C:\my.dir\sift.exe" gives "sift".
    const char *extension = strrchr(short_name, '.');
    size_t len = extension ? static_cast<size_t>(extension - short_name) : strlen(short_name);
    // The temporary string lives until fprintf returns, which matters because printable may hand
    // back the very pointer it was given.
    fprintf(out, "\nUsage: %s %s\n", printable(std::string(short_name, len).c_str()), usage_text);
}

void usage(const char *prog_name) {
    usage_line(silent ? stderr : stdout, prog_name);
    // Flushed before exit, so that a usage line lost on standard output ends with status 1, not 0.
    flush_console();
    exit(0);
}
