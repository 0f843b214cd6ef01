// protosift: builds one C header out of the prototypes marked in C sources.
// A marker line begins with ";*"; it is copied with those two characters
// blanked, and the whole is framed in an include guard and extern "C".
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__) && defined(__SSE2__)
#include <cstdint>
#include <immintrin.h>
#define PROTOSIFT_AVX2_SCAN
#endif

#include "driver.h"
#include "dos.h"

char FileMode[2] = {'w', '\0'};
const char *FileName = nullptr;
BOOL quiet = 0;
FILE *dest;

void boolargs(char select, char *) {
    switch (toupper(static_cast<unsigned char>(select))) {
    case 'A': FileMode[0] = 'a'; break;
    case 'Q': quiet = 1; break;
    }
}

void getfilename(char, char *string) { FileName = string; }

namespace {

// What the destination was before the run, when it was a file the walk may
// meet among its sources.
dos::file_id destId;
bool destKnown = false;

[[noreturn]] void write_failed() {
    if (FileName == nullptr) console_failed();
    fatal("Can't write destination %s.\n", FileName);
}

// Everything the header gets goes through here; what could not be written
// ends the run.
void put(const char *text, size_t n) {
    if (fwrite(text, 1, n, dest) != n) write_failed();
}

void put(const char *text) { put(text, strlen(text)); }

void heading(const char *name) {
    int i = 34 - static_cast<int>(strlen(name)) / 2;
    put("\n");
    for (; i > 0; --i) put(" ");
    put("/* ");
    for (const char *temp = name; *temp; ++temp) {
        int c = static_cast<unsigned char>(*temp);
        char recased = static_cast<char>(temp == name ? toupper(c) : tolower(c));
        put(&recased, 1);
    }
    put(" */\n\n");
}

// A source that is the destination itself: its marker lines would be gone
// from the header that replaces it.
[[noreturn]] void own_markers() { fatal("Destination %s is also a source.\n", FileName); }

// The first ';' in (p, end) that follows a line end, or null: only such a
// one can open a marker line. ';' is the rarer byte of the two.
char *line_with_semicolon(char *p, char *end) {
    for (char *q = p + 1; q < end && (q = static_cast<char *>(memchr(q, ';', static_cast<size_t>(end - q)))); ++q)
        if (q[-1] == '\n') return q;
    return nullptr;
}

#ifdef __SSE2__
// The same, sixteen pairs of bytes at a time: C has a ';' on nearly every
// line, too many for a call per ';' (this halves the time of a pass).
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
// x86-64 of the last ten years has: half the instructions of the SSE2 loop.
// Four vectors are judged by one test, since most 128 bytes hold no marker.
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

char *next_line_with_semicolon(char *p, char *end) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? line_with_semicolon_avx2(p, end) : line_with_semicolon_sse2(p, end);
}
#elif defined(__SSE2__)
char *next_line_with_semicolon(char *p, char *end) { return line_with_semicolon_sse2(p, end); }
#else
char *next_line_with_semicolon(char *p, char *end) { return line_with_semicolon(p, end); }
#endif

}  // namespace

// Copies the marker lines of inF to dest. Lines of any length pass through
// one fixed block; only the first two characters of each line are judged.
// Between marker lines the block is searched for a line end and ';'.
void readText(FILE *inF, FILE *, char *name) {
    // Most sources fit whole: one read, straight into the block (the bytes
    // are copied once out of the page cache, not twice through the stream's
    // buffer), and they still sit in the processor's cache when they are
    // filtered and scanned.
    static char block[1 << 17];
    if (FileName != nullptr && !quiet) heading(name);
    dos::file_id in;
    bool fromDest = destKnown && dos::identify(inF, &in) && in == destId;

    // SKIPPING: the line at p has been judged and is not a marker line.
    enum { LINE_START, SEMICOLON, COPYING, SKIPPING } state = LINE_START;
    size_t got;
    while ((got = dos::fread_block(block, sizeof block, inF)) > 0) {
        // The block's marker lines are gathered at its start, behind p, and
        // leave in one put: a put per line cost more than the line's copy.
        char *p = block, *end = block + got, *out = block;
        if (state == SEMICOLON) {  // a line began with ';' at the end of the last block
            if (*p == '*') {
                if (fromDest) own_markers();
                put("  ");
                ++p;
                state = COPYING;
            } else {
                state = SKIPPING;
            }
        }
        while (p < end) {
            switch (state) {
            case LINE_START:
                if (*p == ';' && end - p < 2) {
                    state = SEMICOLON;
                    p = end;
                } else if (*p == ';' && p[1] == '*') {
                    if (fromDest) own_markers();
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
            case SEMICOLON:  // only ever set with p at the block's end
                p = end;
                break;
            }
        }
        if (out > block) put(block, static_cast<size_t>(out - block));
    }
    if (ferror(inF)) fprintf(stderr, "Can't read %s.\n", name);
    if (ferror(dest)) write_failed();
}

ARGLIST ArgList[4] = {
    {'a', 4, boolargs},
    {'q', 4, boolargs},
    {'f', 1, getfilename},
    {0, 0, nullptr},
};
const char *usage_text = "[-aq] -fdest ...";

int protosift_main(int argc, char **argv) {
    banner("ProtoSift Version %d.%02d Feb  9 1995", 1, 0);
    if (!parse_args(&argc, argv, 0) || argc < 2) usage(argv[0] ? argv[0] : "");

    if (FileName == nullptr) {
        dest = stdout;
    } else {
        destKnown = dos::identify(FileName, &destId) && !destId.device;
        // Standard output's own file would be written twice over.
        dos::file_id console;
        if (destKnown && ((dos::identify(stdout, &console) && console == destId) ||
                          (dos::identify(stderr, &console) && console == destId)))
            fatal("Can't open destination %s.\n", FileName);
        dest = dos::fopen_dest(FileName, FileMode);
        if (dest == nullptr) fatal("Can't open destination %s.\n", FileName);
        if (!quiet) {
            time_t ttime = time(nullptr);
            struct tm *ltime = localtime(&ttime);
            char s[128];
            strftime(s, 80, "%A %B %d, %Y  %H:%M:%S", ltime);
            char version[32];
            snprintf(version, sizeof version, "PRotoSift %d.%02d ", 1, 0);
            put("\n/* ");
            put(version);
            put(s);
            put(" */\n");
        }
        put("\n#ifndef __ZIRBOPROT__\n");
        put("#define __ZIRBOPROT__\n");
        put("\n#ifdef __cplusplus\n");
        put("extern \"C\" {\n");
        put("#endif // __cplusplus\n");
    }

    FileRecurse(argc - 1, argv + 1, "Grabbing Prototypes from", readText, 0);

    if (FileName != nullptr) {
        put("\n#ifdef __cplusplus\n");
        put("}\n");
        put("#endif // __cplusplus\n");
        put("#endif // __ZIRBOPROT__\n");
    }
    // The console messages count as output too, and a run that could not
    // write them fails before the header takes its name.
    flush_console();
    if (FileName != nullptr && dos::fcommit(dest) != 0) {
        // Others kept the old header open: it is whole, and stays.
        if (errno == EBUSY) fatal("Can't replace destination %s.\n", FileName);
        write_failed();
    }
    return 0;
}
