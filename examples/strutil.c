/* Small string helpers. */
#include <ctype.h>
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
