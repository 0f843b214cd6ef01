// A C++ program that calls the C code through the generated header.
#include <cstdio>

#include "protos.h"

int main() {
    struct stack *s = stack_new(3);
    if (s == nullptr) return 1;
    for (int v = 1; v <= 4; ++v) std::printf("push %d: %d\n", v, stack_push(s, v));
    std::printf("size %d\n", stack_size(s));
    for (int v; stack_pop(s, &v);) std::printf("pop %d\n", v);
    stack_free(s);

    char text[] = "marker lines in comments";
    std::printf("%d words, %d n's\n", str_words(text), str_count(text, 'n'));
    std::printf("reversed: %s\n", str_reverse(text));
    return str_print(stdout, "printed") == 8 ? 0 : 1;
}
