// The DOS text filter, shared by every host's streams: reading drops every
// CR and ends at the first Ctrl-Z; writing turns every "\n" into CR LF.
#include <cstring>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PROTOSIFT_SSSE3_CR
#endif

#include "dos.h"
#include "dosform.h"

namespace dos {
namespace {

// Drops the CR bytes of [p, end) into out, which trails p, up to the first
// Ctrl-Z (which sets `ended`); returns the new end. One call per CR: the
// portable way, and the end of the faster ones.
char *drop_cr_plain(char *out, char *p, char *end, bool &ended) {
    if (char *z = static_cast<char *>(memchr(p, CTRL_Z, static_cast<size_t>(end - p)))) {
        ended = true;
        end = z;
    }
    while (p < end) {
        char *next = static_cast<char *>(memchr(p, '\r', static_cast<size_t>(end - p)));
        char *stop = next ? next : end;
        memmove(out, p, static_cast<size_t>(stop - p));
        out += stop - p;
        p = stop + 1;
    }
    return out;
}

// The first CR or Ctrl-Z in [p, end), or end.
char *cr_or_ctrl_z_plain(char *p, char *end) {
    if (char *z = static_cast<char *>(memchr(p, CTRL_Z, static_cast<size_t>(end - p)))) end = z;
    char *cr = static_cast<char *>(memchr(p, '\r', static_cast<size_t>(end - p)));
    return cr ? cr : end;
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
// table: the same few instructions however many CRs a chunk holds. A
// chunk with a Ctrl-Z is left to the plain way, which stops there.
__attribute__((target("ssse3"))) char *drop_cr_ssse3(char *out, char *p, char *end, bool &ended) {
    const __m128i crs = _mm_set1_epi8('\r'), zs = _mm_set1_epi8(CTRL_Z);
    for (; end - p >= 16; p += 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, zs)) != 0) break;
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
    return drop_cr_plain(out, p, end, ended);
}

// The same, thirty-two bytes at a time where the processor has AVX2.
__attribute__((target("avx2"))) char *drop_cr_avx2(char *out, char *p, char *end, bool &ended) {
    const __m256i crs = _mm256_set1_epi8('\r'), zs = _mm256_set1_epi8(CTRL_Z);
    for (; end - p >= 32; p += 32) {
        __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        __m256i z = _mm256_cmpeq_epi8(chunk, zs);
        if (!_mm256_testz_si256(z, z)) break;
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
    return drop_cr_ssse3(out, p, end, ended);
}

// 0xff where at[i] is a CR or a Ctrl-Z, for 32 places.
__attribute__((target("avx2"))) inline __m256i cr_or_ctrl_z32(const char *at) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
    return _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8(CTRL_Z)));
}

// One pass for both bytes where memchr takes two, 128 bytes judged by one
// test: most text has neither.
__attribute__((target("avx2"))) char *cr_or_ctrl_z_avx2(char *p, char *end) {
    for (; end - p >= 128; p += 128) {
        __m256i any = _mm256_or_si256(_mm256_or_si256(cr_or_ctrl_z32(p), cr_or_ctrl_z32(p + 32)),
                                      _mm256_or_si256(cr_or_ctrl_z32(p + 64), cr_or_ctrl_z32(p + 96)));
        if (!_mm256_testz_si256(any, any)) break;
    }
    for (; end - p >= 32; p += 32)
        if (unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(cr_or_ctrl_z32(p)))) return p + __builtin_ctz(m);
    return cr_or_ctrl_z_plain(p, end);
}

// Writing, thirty-two bytes a step where the processor has AVX2: each chunk
// is stored whole, and after each line end in it a CR, then the rest of the
// chunk again one place further on. No call per line, as memchr and memcpy
// take.
// Returns where it stopped: near the end of buf, or of room in out.
__attribute__((target("avx2,bmi,popcnt"))) const char *crlf_avx2(const char *p, const char *end, char *out,
                                                                  size_t capacity, size_t &used) {
    const __m256i nls = _mm256_set1_epi8('\n');
    // A step reads up to 63 bytes from p and writes up to 95 from out + used.
    for (; end - p >= 64 && capacity - used >= 96; p += 32) {
        __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        unsigned nl = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(chunk, nls)));
        char *d = out + used;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), chunk);
        used += 32 + static_cast<unsigned>(__builtin_popcount(nl));
        for (int crs = 0; nl != 0; nl &= nl - 1, ++crs) {
            int at = __builtin_ctz(nl);
            d[at + crs] = '\r';
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + at + crs + 1),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + at)));
        }
    }
    return p;
}
#endif

}  // namespace

size_t text_in(char *buf, size_t size, bool &ended) {
    char *end = buf + size, *first;
#ifdef PROTOSIFT_SSSE3_CR
    static const bool avx2 = cpu().avx2, ssse3 = cpu().ssse3;
    first = avx2 ? cr_or_ctrl_z_avx2(buf, end) : cr_or_ctrl_z_plain(buf, end);
#else
    first = cr_or_ctrl_z_plain(buf, end);
#endif
    if (first == end) return size;
    if (*first == CTRL_Z) {
        ended = true;
        return static_cast<size_t>(first - buf);
    }
    // CRs are dropped in place from the first one on.
#ifdef PROTOSIFT_SSSE3_CR
    if (avx2) return static_cast<size_t>(drop_cr_avx2(first, first + 1, end, ended) - buf);
    if (ssse3) return static_cast<size_t>(drop_cr_ssse3(first, first + 1, end, ended) - buf);
#endif
    return static_cast<size_t>(drop_cr_plain(first, first + 1, end, ended) - buf);
}

bool text_out(const char *buf, size_t size, char *out, size_t capacity, size_t &used,
              bool (*put)(void *sink, const char *piece, size_t n), void *sink) {
#ifdef PROTOSIFT_SSSE3_CR
    static const bool avx2 = cpu().avx2 && cpu().bmi1 && cpu().popcnt;
#endif
    for (const char *p = buf, *end = buf + size; p < end;) {
#ifdef PROTOSIFT_SSSE3_CR
        if (avx2 && (p = crlf_avx2(p, end, out, capacity, used)) == end) break;
#endif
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
