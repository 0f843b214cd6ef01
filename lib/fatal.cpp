// The ways out for an error that ends the run.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "dos.h"
#include "toollib.h"

void fatal(const char *fmt, ...) {
    dos::init_console();
    printf("Fatal error: ");
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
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
