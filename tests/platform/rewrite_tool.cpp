// The walker's in-place rewrite mode as a program of its own, for a host
// whose tests cannot fork a walk: each argument is a pattern, and every
// file it matches is rewritten by the callback of the Linux table, mark.
#include <cstdio>

#include "mark.h"
#include "toollib.h"

int main(int argc, char **argv) {
    FileRecurse(argc - 1, argv + 1, "Rewriting", mark, 1);
    return 0;
}
