// DOS drives and directories on a POSIX host: one drive, C:, rooted at /;
// paths in DOS form with either separator; components found without regard
// to ASCII case, as DOS finds them.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dos.h"

namespace dos {
namespace {

constexpr int HOST_DRIVE = 2;  // C:

char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_folded(const char *a, const char *b) {
    for (; *a && fold(*a) == fold(*b); ++a, ++b) {
    }
    return fold(*a) == fold(*b);
}

bool is_dir(const char *name) {
    struct stat st;
    return ::stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

// The subdirectory of the current directory whose name equals `name` but for
// ASCII case, the first in byte order; empty when there is none.
std::string find_folded_dir(const char *name) {
    std::string best;
    DIR *d = opendir(".");
    if (d == nullptr) return best;
    while (struct dirent *e = readdir(d)) {
        if (!same_folded(e->d_name, name)) continue;
        if (!best.empty() && best.compare(e->d_name) <= 0) continue;
        if (is_dir(e->d_name)) best = e->d_name;
    }
    closedir(d);
    return best;
}

// Enters `path` one component at a time, so that no length limit applies
// and each component may differ in case from its stored name.
bool walk(const std::string &path) {
    if (path[0] == '/' && ::chdir("/") != 0) return false;
    for (size_t pos = 0; pos < path.size();) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || ::chdir(part.c_str()) == 0) continue;
        if (errno != ENOENT && errno != ENOTDIR) return false;
        std::string found = find_folded_dir(part.c_str());
        if (found.empty() || ::chdir(found.c_str()) != 0) return false;
    }
    return true;
}

}  // namespace

int getdisk() { return HOST_DRIVE; }

void setdisk(int) {}  // there is no other drive to select

bool getcwd(std::string &out) {
    char *path = ::getcwd(nullptr, 0);  // glibc handles paths of any length
    if (path == nullptr) return false;
    out = "C:";
    for (const char *p = path; *p; ++p) out += *p == '/' ? '\\' : *p;
    if (out.size() == 2) out += '\\';
    free(path);
    return true;
}

int chdir(const char *path) {
    if (path[0] != '\0' && path[1] == ':') {
        if (fold(path[0]) != 'C') {
            errno = ENOENT;
            return -1;
        }
        path += 2;
    }
    std::string host(path);
    for (char &c : host)
        if (c == '\\') c = '/';
    if (host.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (::chdir(host.c_str()) == 0) return 0;  // the exact spelling wins
    if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) return -1;

    int here = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (here < 0) return -1;
    bool ok = walk(host);
    int err = errno;
    if (!ok && fchdir(here) != 0) err = errno;
    ::close(here);
    if (ok) return 0;
    errno = err;
    return -1;
}

int rename(const char *from, const char *to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the no-replace rename: a hard link never replaces.
    if (::link(from, to) != 0) return -1;
    return ::unlink(from) == 0 ? 0 : -1;
}

int copymode(const char *from, const char *to) {
    struct stat st;
    if (::stat(from, &st) != 0) return -1;
    // The permission bits only: a set-user or set-group bit would come with
    // the owner of the new file, not of the old one.
    return ::chmod(to, st.st_mode & 0777);
}

bool samefile(const char *a, const char *b) {
    struct stat sa, sb;
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace dos
