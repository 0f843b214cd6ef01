// The scan of readText between marker lines: where the next line that may
// be one begins.
#ifndef PROTOSIFT_MARKERS_H
#define PROTOSIFT_MARKERS_H

// The first ';' in (p, end) that follows a line end, or null: only such a
// one can open a marker line. Reads nothing outside [p, end).
char *next_line_with_semicolon(char *p, char *end);

#endif
