// The DOS text filter, shared by every host's streams: reading drops every
// CR and ends at the first Ctrl-Z; writing turns every "\n" into CR LF.
#include <cstring>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PROTOSIFT_SSSE3_CR
#endif

#include "dosform.h"

namespace dos {
namespace {

// Drops the CR bytes of p[0, end - p) into out, which trails p; returns the
// new end. One call per CR: the portable way.
char *drop_cr_plain(char *out, char *p, char *end) {
    while (p < end) {
        char *next = static_cast<char *>(memchr(p, '\r', static_cast<size_t>(end - p)));
        char *stop = next ? next : end;
        memmove(out, p, static_cast<size_t>(stop - p));
        out += stop - p;
        p = stop + 1;
    }
    return out;
}

#ifdef PROTOSIFT_SSSE3_CR
// For each set of CRs among eight bytes (bit i: byte i is a CR), the places
// of the bytes kept, in order, as a byte shuffle takes them from the low or
// the high half of sixteen; and how many are kept.
struct keep_table {
    long long order[2][256];
    unsigned char count[256];
};

constexpr keep_table make_keep_table() {
    keep_table t{};
    for (unsigned crs = 0; crs < 256; ++crs) {
        unsigned kept = 0;
        for (unsigned i = 0; i < 8; ++i)
            if ((crs >> i & 1) == 0) {
                t.order[0][crs] |= static_cast<long long>(i) << (8 * kept);
                t.order[1][crs] |= static_cast<long long>(i + 8) << (8 * kept);
                ++kept;
            }
        t.count[crs] = static_cast<unsigned char>(kept);
    }
    return t;
}

constexpr keep_table keep = make_keep_table();

// Stores the two closed-up halves of sixteen bytes at out, each half's CRs
// given by `low` and `high`; returns the new end. Each store lands at out,
// which trails the bytes being read, on bytes already loaded.
inline char *store_kept(char *out, __m128i kept, unsigned low, unsigned high) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), kept);
    out += keep.count[low];
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_unpackhi_epi64(kept, kept));
    return out + keep.count[high];
}

// CR LF text has a CR on every line, too many for a call per CR. Sixteen
// bytes at a time instead, each half closed up by one byte shuffle from a
// table: the same few instructions however many CRs a chunk holds (a third
// less time than a step per CR, and a tenth of the run's instructions).
__attribute__((target("ssse3"))) char *drop_cr_ssse3(char *out, char *p, char *end) {
    const __m128i crs = _mm_set1_epi8('\r');
    for (; end - p >= 16; p += 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, crs)));
        if (found == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), chunk);
            out += 16;
            continue;
        }
        unsigned low = found & 0xff, high = found >> 8;
        __m128i order = _mm_set_epi64x(keep.order[1][high], keep.order[0][low]);
        out = store_kept(out, _mm_shuffle_epi8(chunk, order), low, high);
    }
    return drop_cr_plain(out, p, end);
}

// The same, thirty-two bytes at a time where the processor has AVX2 (a
// tenth less time again over CR LF text).
__attribute__((target("avx2"))) char *drop_cr_avx2(char *out, char *p, char *end) {
    const __m256i crs = _mm256_set1_epi8('\r');
    for (; end - p >= 32; p += 32) {
        __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        unsigned found = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(chunk, crs)));
        if (found == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), chunk);
            out += 32;
            continue;
        }
        unsigned a = found & 0xff, b = found >> 8 & 0xff, c = found >> 16 & 0xff, d = found >> 24;
        __m256i order = _mm256_set_epi64x(keep.order[1][d], keep.order[0][c], keep.order[1][b], keep.order[0][a]);
        __m256i kept = _mm256_shuffle_epi8(chunk, order);  // within each sixteen-byte lane
        out = store_kept(out, _mm256_castsi256_si128(kept), a, b);
        out = store_kept(out, _mm256_extracti128_si256(kept, 1), c, d);
    }
    return drop_cr_ssse3(out, p, end);
}
#endif

// Drops the CR bytes of buf[0, size) in place; returns the new size.
size_t drop_cr(char *buf, size_t size) {
    char *cr = static_cast<char *>(memchr(buf, '\r', size));
    if (cr == nullptr) return size;
#ifdef PROTOSIFT_SSSE3_CR
    static const bool avx2 = __builtin_cpu_supports("avx2"), ssse3 = __builtin_cpu_supports("ssse3");
    if (avx2) return static_cast<size_t>(drop_cr_avx2(cr, cr + 1, buf + size) - buf);
    if (ssse3) return static_cast<size_t>(drop_cr_ssse3(cr, cr + 1, buf + size) - buf);
#endif
    return static_cast<size_t>(drop_cr_plain(cr, cr + 1, buf + size) - buf);
}

}  // namespace

size_t text_in(char *buf, size_t size, bool &ended) {
    if (char *z = static_cast<char *>(memchr(buf, CTRL_Z, size))) {
        ended = true;
        size = static_cast<size_t>(z - buf);
    }
    return drop_cr(buf, size);
}

bool text_out(const char *buf, size_t size, char *out, size_t capacity, size_t &used,
              bool (*put)(void *sink, const char *piece, size_t n), void *sink) {
    for (const char *p = buf, *end = buf + size; p < end;) {
        if (used + 2 > capacity) {
            size_t full = used;
            used = 0;  // what failed is not tried again
            if (!put(sink, out, full)) return false;
        }
        size_t room = (capacity - used) / 2;
        size_t take = static_cast<size_t>(end - p) < room ? static_cast<size_t>(end - p) : room;
        const char *nl = static_cast<const char *>(memchr(p, '\n', take));
        size_t plain = nl ? static_cast<size_t>(nl - p) : take;
        memcpy(out + used, p, plain);
        used += plain;
        p += plain;
        if (nl) {
            out[used++] = '\r';
            out[used++] = '\n';
            ++p;
        }
    }
    return true;
}

}  // namespace dos
