// C++ caller of the C library: links only if the header's extern "C" holds.
#include <cstdio>

#include "shapes.h"

int main() {
    std::printf("%ld %ld %ld\n", rect_area(3, 4), square_area(5), rect_perimeter(3, 4));
    return 0;
}
