// The DOS text filter, shared by every host's streams: reading drops every
// CR and ends at the first Ctrl-Z; writing turns every "\n" into CR LF.
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "dosform.h"

namespace dos {
namespace {

// Drops the CR bytes of buf[0, size) in place; returns the new size.
size_t drop_cr(char *buf, size_t size) {
    char *cr = static_cast<char *>(memchr(buf, '\r', size));
    if (cr == nullptr) return size;
    char *out = cr, *p = cr + 1, *end = buf + size;
#ifdef __SSE2__
    // CR LF text has a CR on every line, too many for a call per CR. Sixteen
    // bytes at a time instead: each chunk is stored whole at out, which trails
    // p, so the store covers only bytes already loaded; a CR among them is
    // dropped by taking the bytes after it from a load one byte further on.
    const __m128i crs = _mm_set1_epi8('\r');
    // The sixteen bytes at ramp + 16 - from select the bytes at `from` and
    // after: one load, where a broadcast and a compare took five.
    static const signed char ramp[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    while (end - p >= 32) {  // the loads reach up to 15 bytes past the chunk
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        unsigned crmask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, crs)));
        int dropped = 0;
        for (; crmask != 0; crmask &= crmask - 1) {
            int from = __builtin_ctz(crmask) - dropped;  // where the bytes after this CR go
            ++dropped;
            __m128i later = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + dropped));
            __m128i take = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ramp + 16 - from));
            chunk = _mm_or_si128(_mm_and_si128(take, later), _mm_andnot_si128(take, chunk));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), chunk);
        out += 16 - dropped;
        p += 16;
    }
#endif
    while (p < end) {
        char *next = static_cast<char *>(memchr(p, '\r', static_cast<size_t>(end - p)));
        char *stop = next ? next : end;
        memmove(out, p, static_cast<size_t>(stop - p));
        out += stop - p;
        p = stop + 1;
    }
    return static_cast<size_t>(out - buf);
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
