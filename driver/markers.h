// The scan of readText: the marker lines of a span of text gathered at
// its start, and between them where the next line that may be one begins.
#ifndef PROTOSIFT_MARKERS_H
#define PROTOSIFT_MARKERS_H

#include <cstddef>

// The first ';' in (p, end) that follows a line end, or null: only such a
// one can open a marker line. Reads nothing outside [p, end).
char *next_line_with_semicolon(char *p, char *end);

// Where the scan of a source stands at the end of a span. SEMICOLON: the
// span ended with a line that began with ';'; SKIPPING: the line there has
// been judged and is not a marker line.
enum scan_state { LINE_START, SEMICOLON, COPYING, SKIPPING };

// Scans [p, end) from `state`, which is not SEMICOLON, gathering the
// marker lines there (their first two characters blanked, the rest as it
// is) at `out`, which trails p; returns where they end. `state` is left as
// the span's end leaves it, and `marked` set when a marker line began.
char *gather(char *p, char *end, char *out, scan_state &state, bool &marked);

// The first text of a source, judged as readText judges it: UTF-16 gives
// nothing and says so in the note; a UTF-8 byte-order mark opens no line;
// the marker lines are gathered at `text`. Returns how many bytes they
// take; the note holds the scan_state where the text ends, NOTE_MARKED
// when a marker line began, and NOTE_UTF16. `text` holds at least three
// bytes unless the source's text is shorter. Safe on any thread: it is
// what the reader's workers run on each source they read ahead.
constexpr int NOTE_STATE = 3, NOTE_MARKED = 4, NOTE_UTF16 = 8;
size_t prepare_text(char *text, size_t len, int *note);

#endif
