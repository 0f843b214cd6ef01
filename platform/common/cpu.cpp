// The processor's vector instruction sets, for the fast paths to choose by,
// asked once (cpu.c).
#include "dos.h"

extern "C" void protosift_cpu_sets(bool *ssse3, bool *avx2, bool *bmi1, bool *popcnt);

namespace dos {

const cpu_sets &cpu() {
    static const cpu_sets sets = [] {
        cpu_sets s{};
        protosift_cpu_sets(&s.ssse3, &s.avx2, &s.bmi1, &s.popcnt);
        return s;
    }();
    return sets;
}

}  // namespace dos
