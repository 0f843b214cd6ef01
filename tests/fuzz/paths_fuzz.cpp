// The pattern splitter and the wildcard matcher on arbitrary strings.
//
// ParseDir: the pieces lie in the buffer and put back together give the
// pattern, upper-cased and without its leading blanks; the file part holds
// no separator; nothing before the pattern changes.
// wildmatch: agrees with a table-driven matcher written from the rules, and
// holds the plain laws (a name matches itself in any case, "*" matches all).
//
// Input layout: the pattern, a NUL, the name; both at most 512 bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dos.h"
#include "toollib.h"

namespace {

char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
bool is_sep(char c) { return c == '\\' || c == '/'; }

[[noreturn]] void fail(const char *what, const std::string &a, const std::string &b = "") {
    fprintf(stderr, "%s: \"%s\" \"%s\"\n", what, a.c_str(), b.c_str());
    abort();
}

// match[i][j]: pattern[i..] matches name[j..]; filled from the ends.
bool table_match(const std::string &p, const std::string &n) {
    std::vector<char> next(n.size() + 1), cur(n.size() + 1);
    next[n.size()] = 1;  // the empty pattern matches the empty name only
    for (size_t i = p.size(); i-- > 0;) {
        for (size_t j = n.size() + 1; j-- > 0;) {
            if (p[i] == '*')
                cur[j] = next[j] || (j < n.size() && cur[j + 1]);
            else
                cur[j] = j < n.size() && (p[i] == '?' || fold(p[i]) == fold(n[j])) && next[j + 1];
        }
        next.swap(cur);
    }
    return next[0];
}

bool model_match(const std::string &p, const std::string &n) {
    if (table_match(p, n)) return true;
    return p.size() >= 2 && p.compare(p.size() - 2, 2, ".*") == 0 && n.find('.') == std::string::npos &&
           table_match(p.substr(0, p.size() - 2), n);
}

void check_parse(const std::string &spec) {
    std::string buf = spec;
    char *base = buf.data();
    int drive = 12345;
    char *dir = base, *file = base;
    ParseDir(base, &drive, &dir, &file);

    size_t skip = spec.find_first_not_of(' ');
    if (skip == std::string::npos) skip = spec.size();
    std::string want = spec.substr(skip);
    for (char &c : want) c = fold(c);
    char *end = base + spec.size();
    if (file == nullptr || file < base || file > end || (dir != nullptr && (dir < base || dir > end)))
        fail("ParseDir points outside the buffer", spec);
    if (buf.compare(0, skip, spec, 0, skip) != 0) fail("ParseDir changed the leading blanks", spec);

    const bool has_drive = want.size() >= 2 && want[1] == ':';
    if (drive != (has_drive ? want[0] - 'A' : -1)) fail("ParseDir drive", spec);
    std::string prefix = has_drive ? want.substr(0, 2) : "";
    std::string got_file(file);
    if (dir == nullptr) {
        if (got_file != want || want.find_first_of("\\/", prefix.size()) != std::string::npos)
            fail("ParseDir without a directory", spec);
    } else {
        std::string got_dir(dir);
        if (dir != base + skip + prefix.size() || file != dir + got_dir.size() + 1 ||
            got_file.find_first_of("\\/") != std::string::npos ||
            want != prefix + got_dir + want[prefix.size() + got_dir.size()] + got_file ||
            !is_sep(want[prefix.size() + got_dir.size()]))
            fail("ParseDir with a directory", spec);
    }
}

void check_match(const std::string &pattern, const std::string &name) {
    bool got = dos::wildmatch(pattern.c_str(), name.c_str());
    if (got != model_match(pattern, name)) fail(got ? "wildmatch matched" : "wildmatch missed", pattern, name);

    if (!dos::wildmatch("*", name.c_str())) fail("\"*\" missed", name);
    if (name.find_first_of("*?") == std::string::npos) {
        std::string folded = name;
        for (char &c : folded) c = fold(c);
        if (!dos::wildmatch(name.c_str(), name.c_str()) || !dos::wildmatch(folded.c_str(), name.c_str()))
            fail("a name missed itself", name);
    }
    std::string any(name.size(), '?');
    if (!dos::wildmatch(any.c_str(), name.c_str())) fail("one '?' per character missed", name);
    if (!name.empty() && dos::wildmatch((any + "?").c_str(), name.c_str())) fail("an extra '?' matched", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t nul = in.find('\0');
    std::string pattern = in.substr(0, nul);
    std::string name = nul == std::string::npos ? pattern : in.substr(nul + 1);
    name = name.substr(0, name.find('\0'));
    if (pattern.size() > 512 || name.size() > 512) return 0;

    check_parse(pattern);
    check_parse(name);
    check_match(pattern, name);
    return 0;
}
