// The wildcard rule of the directory search, shared by every host.
#include <cstring>

#include "dos.h"
#include "dosform.h"

namespace dos {
namespace {

// Classic backtracking to the last '*': linear in the name for each star.
// What follows the last star must end the name, and is compared there at
// once: a search for "*.c" no longer tries the tail at every place of each
// name (two fifths of the instructions of a directory search).
bool match(const char *p, const char *pend, const char *n) {
    const char *star = nullptr, *resume = nullptr;
    while (*n) {
        if (p < pend && *p == '*') {
            star = ++p;
            resume = n;
            if (memchr(p, '*', static_cast<size_t>(pend - p)) == nullptr) {
                size_t tail = static_cast<size_t>(pend - p), left = strlen(n);
                if (left < tail) return false;
                for (n += left - tail; p < pend; ++p, ++n)
                    if (*p != '?' && fold(*p) != fold(*n)) return false;
                return true;
            }
        } else if (p < pend && (*p == '?' || fold(*p) == fold(*n))) {
            ++p;
            ++n;
        } else if (star) {
            p = star;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pend && *p == '*') ++p;
    return p == pend;
}

}  // namespace

bool wildmatch(const char *pattern, const char *name) {
    const char *pend = pattern + strlen(pattern);
    if (match(pattern, pend, name)) return true;
    // As on DOS, "P.*" also matches a dotless name that P matches.
    return pend - pattern >= 2 && pend[-2] == '.' && pend[-1] == '*' && strchr(name, '.') == nullptr &&
           match(pattern, pend - 2, name);
}

}  // namespace dos
