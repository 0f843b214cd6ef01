// The fuzz targets' model of how a name is shown on the console, written
// from the rule alone, apart from the library's own code.
#ifndef PROTOSIFT_FUZZ_HIDDEN_H
#define PROTOSIFT_FUZZ_HIDDEN_H

#include <cstddef>
#include <string>
#include <vector>

// Which bytes of a name show as '?': controls below 0x20 and 0x7F, and the
// C1 controls U+0080 to U+009F, in well-formed UTF-8 (decoded by value: no
// overlong form, no surrogate, nothing past U+10FFFF) or as a byte of their
// own that no such character holds.
inline std::vector<bool> hidden(const std::string &s) {
    std::vector<bool> out(s.size(), false);
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 1) {
            out[i] = c < 0x20 || c == 0x7F;
            ++i;
            continue;
        }
        unsigned long cp = c & (0x7F >> n);
        bool ok = n > 1 && i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            ok = (d & 0xC0) == 0x80;
            cp = cp << 6 | (d & 0x3F);
        }
        static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= least[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!ok) {
            out[i] = c >= 0x80 && c <= 0x9F;
            ++i;
            continue;
        }
        for (size_t k = 0; k < n; ++k) out[i + k] = cp <= 0x9F;
        i += n;
    }
    return out;
}

#endif
