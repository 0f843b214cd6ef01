// The wildcard rule of the directory search, shared by every host.
#include <cstring>
#include <cwchar>

#include "dos.h"
#include "dosform.h"

namespace dos {
namespace {

// Bytes: ASCII case only, and '?' takes one byte.
struct ascii_rule {
    static bool same(char p, char n) { return fold(p) == fold(n); }
    static size_t length(const char *s) { return strlen(s); }
    static size_t one(const char *) { return 1; }
    static bool plain_tail(const char *p, const char *pend) {
        return memchr(p, '*', static_cast<size_t>(pend - p)) == nullptr;
    }
    static bool dotless(const char *s) { return strchr(s, '.') == nullptr; }
};

// UTF-16: the host says which code units are one letter in two cases, and
// '?' takes a surrogate pair as one character.
struct utf16_rule {
    bool (*same_unit)(wchar_t, wchar_t);
    bool same(wchar_t p, wchar_t n) const { return p == n || same_unit(p, n); }
    static size_t length(const wchar_t *s) { return wcslen(s); }
    static size_t one(const wchar_t *n) {
        return n[0] >= 0xD800 && n[0] < 0xDC00 && n[1] >= 0xDC00 && n[1] < 0xE000 ? 2 : 1;
    }
    // A tail compared unit by unit must not hold a '?', which may take two.
    static bool plain_tail(const wchar_t *p, const wchar_t *pend) {
        for (; p < pend; ++p)
            if (*p == '*' || *p == '?') return false;
        return true;
    }
    static bool dotless(const wchar_t *s) { return wcschr(s, L'.') == nullptr; }
};

// Classic backtracking to the last '*': linear in the name for each star.
// What follows the last star must end the name, and is compared there at
// once: a search for "*.c" does not try the tail at every place of each
// name.
template <typename Char, typename Rule>
bool match(const Char *p, const Char *pend, const Char *n, const Rule &rule) {
    const Char *star = nullptr, *resume = nullptr;
    while (*n) {
        if (p < pend && *p == '*') {
            star = ++p;
            resume = n;
            if (Rule::plain_tail(p, pend)) {
                size_t tail = static_cast<size_t>(pend - p), left = Rule::length(n);
                if (left < tail) return false;
                for (n += left - tail; p < pend; ++p, ++n)
                    if (*p != '?' && !rule.same(*p, *n)) return false;
                return true;
            }
        } else if (p < pend && *p == '?') {
            ++p;
            n += Rule::one(n);
        } else if (p < pend && rule.same(*p, *n)) {
            ++p;
            ++n;
        } else if (star) {
            p = star;
            n = resume += Rule::one(resume);
        } else {
            return false;
        }
    }
    while (p < pend && *p == '*') ++p;
    return p == pend;
}

// As on DOS, "P.*" also matches a dotless name that P matches.
template <typename Char, typename Rule>
bool wild(const Char *pattern, const Char *name, const Rule &rule) {
    const Char *pend = pattern + Rule::length(pattern);
    if (match(pattern, pend, name, rule)) return true;
    return pend - pattern >= 2 && pend[-2] == '.' && pend[-1] == '*' && Rule::dotless(name) &&
           match(pattern, pend - 2, name, rule);
}

}  // namespace

bool wildmatch(const char *pattern, const char *name) { return wild(pattern, name, ascii_rule()); }

bool wildmatch(const wchar_t *pattern, const wchar_t *name, bool (*same)(wchar_t, wchar_t)) {
    return wild(pattern, name, utf16_rule{same});
}

}  // namespace dos
