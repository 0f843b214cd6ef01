// The one way out for an error that ends the run.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "toollib.h"

void fatal(const char *fmt, ...) {
    printf("Fatal error: ");
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    exit(1);
}
