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

namespace {

// The program's short name, as the usage line shows it.
std::string short_name(const char *prog_name) {
    // A backslash wins; only without one do '/' and then ':' count.
    const char *sep = strrchr(prog_name, '\\');
    if (sep == nullptr) sep = strrchr(prog_name, '/');
    if (sep == nullptr) sep = strrchr(prog_name, ':');
    const char *name = sep ? sep + 1 : prog_name;
    const char *extension = strrchr(name, '.');
    return std::string(name, extension ? static_cast<size_t>(extension - name) : strlen(name));
}

}  // namespace

void usage_line(FILE *out, const char *prog_name) {
    dos::init_console();
    fprintf(out, "\nUsage: %s %s\n", printable(short_name(prog_name).c_str()), usage_text);
}

void usage(const char *prog_name) {
    usage_line(silent ? stderr : stdout, prog_name);
    // Flushed before exit, so that a usage line lost on standard output ends with status 1, not 0.
    flush_console();
    exit(0);
}

void usage_error(const char *prog_name) {
    usage_line(silent ? stderr : stdout, prog_name);
    // After everything standard output holds, as the last line of the run.
    flush_console();
    fprintf(stderr, "Try '%s --help'.\n", printable(short_name(prog_name).c_str()));
    exit(2);
}
