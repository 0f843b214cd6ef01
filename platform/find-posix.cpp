#include "dos.h"
namespace dos {
struct search_state {};
void search_state_deleter::operator()(search_state *s) const { delete s; }
int findfirst(const char *, ffblk *, int) { return -1; }
int findnext(ffblk *) { return -1; }
bool wildmatch(const char *, const char *) { return false; }
}
