/* What the processor's vector instruction sets are, for cpu.cpp. C, since
   the GNU C library's <sys/platform/x86.h>, which reads what the library
   learnt of the processor at start, is a C header. Elsewhere the
   compiler's runtime asks the processor. */
#include <stdbool.h>

#if defined(__x86_64__) && defined(__GNUC__)
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define HAS(glibc, gcc) CPU_FEATURE_ACTIVE(glibc)
#else
#define HAS(glibc, gcc) (__builtin_cpu_supports(gcc) != 0)
#endif
#endif

void protosift_cpu_sets(bool *ssse3, bool *avx2, bool *bmi1, bool *popcnt);

void protosift_cpu_sets(bool *ssse3, bool *avx2, bool *bmi1, bool *popcnt) {
#ifdef HAS
    *ssse3 = HAS(SSSE3, "ssse3");
    *avx2 = HAS(AVX2, "avx2");
    *bmi1 = HAS(BMI1, "bmi");
    *popcnt = HAS(POPCNT, "popcnt");
#else
    *ssse3 = *avx2 = *bmi1 = *popcnt = false;
#endif
}
