/* Small string helpers. */
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "protos.h"

/*
;*char *str_reverse(char *s);
 * Reverses `s` in place and returns it.
 */
char *str_reverse(char *s) {
    size_t n = strlen(s);
    for (size_t i = 0; i < n / 2; ++i) {
        char c = s[i];
        s[i] = s[n - 1 - i];
        s[n - 1 - i] = c;
    }
    return s;
}

/*
;*int str_count(const char *s, int c);
 * How often the character `c` occurs in `s`.
 */
int str_count(const char *s, int c) {
    int n = 0;
    for (; *s; ++s) n += *s == c;
    return n;
}

/*
;*int str_words(const char *s);
 * The number of runs of characters other than white space.
 */
int str_words(const char *s) {
    int n = 0, in_word = 0;
    for (; *s; ++s) {
        int space = isspace((unsigned char)*s);
        n += !space && !in_word;
        in_word = !space;
    }
    return n;
}

/*
;*size_t str_print(FILE *out, const char *s);
 * Writes `s` and a line end to `out`; the number of bytes written. FILE
 * comes from the ;*#include marker line of protos.in.
 */
size_t str_print(FILE *out, const char *s) {
    size_t n = fwrite(s, 1, strlen(s), out);
    return n + (fputc('\n', out) != EOF);
}

/*
;*#ifdef STRUTIL_TRACE
;*void str_trace(const char *s);
;*#endif
 * Built only with STRUTIL_TRACE; the marker lines mirror the #ifdef so the
 * prototype is there exactly when the function is.
 */
#ifdef STRUTIL_TRACE
void str_trace(const char *s) { fprintf(stderr, "str: %s\n", s); }
#endif
