// The marker-line scanner: the marker lines of a span gathered at its
// start, and between them the next line that begins with ';', which is the
// next "\n;" pair of bytes.
// The portable loop calls memchr for each ';', and C has one on nearly
// every line. What the vector loops save is that call per ';' and the
// look back at the byte before it: they test sixteen (SSE2) or thirty-two
// (AVX2) pairs of bytes at once, and judge four vectors by one test, since
// most 128 bytes of C hold no line that begins with ';'. The processor's
// own set is chosen at the first call; each loop hands its last bytes to
// the narrower one.
#include <cstddef>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__) && defined(__SSE2__)
#include <cstdint>
#include <immintrin.h>
#define PROTOSIFT_AVX2_SCAN
#endif

#include "dos.h"
#include "markers.h"

namespace {

// The portable scan: a memchr per ';', the rarer byte of the two.
char *line_with_semicolon(char *p, char *end) {
    for (char *q = p + 1; q < end && (q = static_cast<char *>(memchr(q, ';', static_cast<size_t>(end - q)))); ++q)
        if (q[-1] == '\n') return q;
    return nullptr;
}

#ifdef __SSE2__
// Sixteen pairs of bytes at a time, four vectors judged by one test.
char *line_with_semicolon_sse2(char *p, char *end) {
    const __m128i nl = _mm_set1_epi8('\n'), semi = _mm_set1_epi8(';');
    auto pairs = [&](const char *at) {  // 0xff where at[i] is '\n' and at[i + 1] is ';'
        __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 1));
        return _mm_and_si128(_mm_cmpeq_epi8(here, nl), _mm_cmpeq_epi8(next, semi));
    };
    auto mask = [](__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); };
    for (; end - p > 64; p += 64) {  // the loads reach one byte past the 64
        __m128i a = pairs(p), b = pairs(p + 16), c = pairs(p + 32), d = pairs(p + 48);
        if (mask(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
        if (unsigned m = mask(a) | mask(b) << 16) return p + __builtin_ctz(m) + 1;
        return p + 32 + __builtin_ctz(mask(c) | mask(d) << 16) + 1;
    }
    for (; end - p > 16; p += 16)
        if (unsigned m = mask(pairs(p))) return p + __builtin_ctz(m) + 1;
    return line_with_semicolon(p, end);
}
#endif

#ifdef PROTOSIFT_AVX2_SCAN
// 0xff where at[i] is '\n' and at[i + 1] is ';', for 32 places.
__attribute__((target("avx2"))) inline __m256i pairs32(const char *at) {
    return _mm256_and_si256(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(at)), _mm256_set1_epi8('\n')),
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 1)), _mm256_set1_epi8(';')));
}

// Thirty-two pairs at a time where the processor has AVX2, as nearly every
// x86-64 of the last ten years has; four vectors judged by one test.
__attribute__((target("avx2"))) char *line_with_semicolon_avx2(char *p, char *end) {
    for (; end - p > 128; p += 128) {  // the loads reach one byte past the 128
        __m256i a = pairs32(p), b = pairs32(p + 32), c = pairs32(p + 64), d = pairs32(p + 96);
        __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
        if (_mm256_testz_si256(any, any)) continue;
        uint64_t m = static_cast<uint32_t>(_mm256_movemask_epi8(a)) |
                     static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(b))) << 32;
        if (m != 0) return p + __builtin_ctzll(m) + 1;
        m = static_cast<uint32_t>(_mm256_movemask_epi8(c)) |
            static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(d))) << 32;
        return p + 64 + __builtin_ctzll(m) + 1;
    }
    return line_with_semicolon_sse2(p, end);
}
#endif

}  // namespace

#ifdef PROTOSIFT_AVX2_SCAN
char *next_line_with_semicolon(char *p, char *end) {
    static const bool avx2 = dos::cpu().avx2;
    return avx2 ? line_with_semicolon_avx2(p, end) : line_with_semicolon_sse2(p, end);
}
#elif defined(__SSE2__)
char *next_line_with_semicolon(char *p, char *end) { return line_with_semicolon_sse2(p, end); }
#else
char *next_line_with_semicolon(char *p, char *end) { return line_with_semicolon(p, end); }
#endif

char *gather(char *p, char *end, char *out, scan_state &state, bool &marked) {
    while (p < end) {
        switch (state) {
        case LINE_START:
            if (*p == ';' && end - p < 2) {
                state = SEMICOLON;
                p = end;
            } else if (*p == ';' && p[1] == '*') {
                marked = true;
                p[0] = p[1] = ' ';
                state = COPYING;
            } else {
                state = SKIPPING;
            }
            break;
        case COPYING: {
            char *nl = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            char *stop = nl ? nl + 1 : end;
            memmove(out, p, static_cast<size_t>(stop - p));
            out += stop - p;
            if (nl) state = LINE_START;
            p = stop;
            break;
        }
        case SKIPPING: {  // the next line that begins with ';' after p
            if (char *q = next_line_with_semicolon(p, end)) {
                state = LINE_START;
                p = q;
            } else {
                if (end[-1] == '\n') state = LINE_START;
                p = end;
            }
            break;
        }
        case SEMICOLON:  // only ever set with p at the span's end
            p = end;
            break;
        }
    }
    return out;
}

size_t prepare_text(char *text, size_t len, int *note) {
    const unsigned char *first = reinterpret_cast<unsigned char *>(text);
    // UTF-16 has a NUL byte in every ASCII character: no line of it could
    // ever be judged.
    if (len >= 2 && ((first[0] == 0xFF && first[1] == 0xFE) || (first[0] == 0xFE && first[1] == 0xFF))) {
        *note = NOTE_UTF16;
        return 0;
    }
    // A UTF-8 byte-order mark opens no line, as C compilers take it.
    size_t skip = len >= 3 && first[0] == 0xEF && first[1] == 0xBB && first[2] == 0xBF ? 3 : 0;
    scan_state state = LINE_START;
    bool marked = false;
    char *out = gather(text + skip, text + len, text, state, marked);
    *note = state | (marked ? NOTE_MARKED : 0);
    return static_cast<size_t>(out - text);
}
