#include "dos.h"
namespace dos {
FILE *fopen(const char *, const char *) { return nullptr; }
void init_console() {}
}
