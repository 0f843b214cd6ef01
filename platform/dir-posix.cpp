#include "dos.h"
namespace dos {
int getdisk() { return 2; }
void setdisk(int) {}
bool getcwd(std::string &out) { out = "C:\\"; return true; }
int chdir(const char *) { return -1; }
int rename(const char *, const char *) { return -1; }
}
