/* A stack of ints with a fixed capacity. */
#include <stdlib.h>

#include "protos.h"

/*
;*struct stack;
 * Callers see only the name; the layout stays in this file.
 */
struct stack {
    int size;
    int capacity;
    int items[];
};

/*
;*struct stack *stack_new(int capacity);
 * An empty stack for up to `capacity` items, or NULL when memory is short.
 */
struct stack *stack_new(int capacity) {
    struct stack *s = malloc(sizeof *s + (size_t)capacity * sizeof s->items[0]);
    if (s != NULL) {
        s->size = 0;
        s->capacity = capacity;
    }
    return s;
}

/*
;*void stack_free(struct stack *s);
 */
void stack_free(struct stack *s) { free(s); }

/*
;*int stack_push(struct stack *s, int v);
 * 1 when `v` was pushed, 0 when the stack is full.
 */
int stack_push(struct stack *s, int v) {
    if (s->size == s->capacity) return 0;
    s->items[s->size++] = v;
    return 1;
}

/*
;*int stack_pop(struct stack *s, int *v);
 * 1 with the top item in `*v`, 0 when the stack is empty.
 */
int stack_pop(struct stack *s, int *v) {
    if (s->size == 0) return 0;
    *v = s->items[--s->size];
    return 1;
}

/*
;*int stack_size(const struct stack *s);
 */
int stack_size(const struct stack *s) { return s->size; }
