// The wildcard rule of the directory search, shared by every host.
#include <cstring>

#include "dos.h"
#include "dosform.h"

namespace dos {
namespace {

// Classic backtracking to the last '*': linear in the name for each star.
bool match(const char *p, const char *pend, const char *n) {
    const char *star = nullptr, *resume = nullptr;
    while (*n) {
        if (p < pend && *p == '*') {
            star = ++p;
            resume = n;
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
