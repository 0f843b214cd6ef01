// The walker's in-place rewrite mode as a program of its own, for a host
// whose tests cannot fork a walk: each argument is a pattern, and every
// file it matches is rewritten by a callback that says which file it read
// and puts "> " before each line.
#include <cstdio>

#include "toollib.h"

namespace {

void mark(FILE *in, FILE *out, char *name) {
    printf("read %s\n", name);
    char line[128];
    while (fgets(line, sizeof line, in)) {
        fputs("> ", out);
        fputs(line, out);
    }
}

}  // namespace

int main(int argc, char **argv) {
    FileRecurse(argc - 1, argv + 1, "Rewriting", mark, 1);
    return 0;
}
