// The rewrite mode's test callback, shared by the Linux table and the
// Windows rewrite program so that both expect the same bytes: it says on
// standard output which file reached it and writes each line back behind
// "> ".
#ifndef PROTOSIFT_TESTS_MARK_H
#define PROTOSIFT_TESTS_MARK_H

#include <cstdio>

inline void mark(FILE *in, FILE *out, char *name) {
    printf("read %s\n", name);
    char line[128];
    while (fgets(line, sizeof line, in)) {
        fputs("> ", out);
        fputs(line, out);
    }
}

#endif
