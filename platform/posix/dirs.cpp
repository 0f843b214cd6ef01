// DOS drives and directories on a POSIX host: one drive, C:, rooted at /;
// paths in DOS form with either separator; components found without regard
// to ASCII case, as DOS finds them.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dos.h"
#include "dosform.h"
#include "listing.h"
#include "posix.h"

namespace dos {
namespace {

constexpr int HOST_DRIVE = 2;  // C:

// A chdir by one spelling that failed so, another spelling may still enter:
// the name is missing, or not a directory, or a link that loops.
bool not_this_spelling(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// The subdirectory of `dir` (AT_FDCWD: the current directory) whose name
// equals `name` but for ASCII case, the first such in byte order: its name
// as stored, valid while `names` holds the listing; null, with errno
// ENOENT, when there is none, or with errno saying why the directory could
// not be read (no descriptor left, say): that is no missing name.
const char *folded_subdir(int dir, const char *name, std::shared_ptr<listing> &names) {
    names = list_dir(dir, asker::chdir);
    if (names == nullptr) return nullptr;
    for (auto [at, end] = names->equal_folded(name); at != end; ++at) {
        unsigned char type = names->type(*at);  // a symbolic link or an unknown type needs a look
        struct stat st;
        if (type == DT_DIR ||
            ((type == DT_LNK || type == DT_UNKNOWN) && fstatat(dir, names->name(*at), &st, 0) == 0 &&
             S_ISDIR(st.st_mode)))
            return names->name(*at);
    }
    errno = ENOENT;
    return nullptr;
}

// Enters the subdirectory of the current directory whose name equals
// `name` but for ASCII case, the first such in byte order.
bool enter_folded(const char *name) {
    std::shared_ptr<listing> names;
    const char *found = folded_subdir(AT_FDCWD, name, names);
    return found != nullptr && ::chdir(found) == 0;
}

// Enters one subdirectory, by its exact spelling if there is one. The walk
// gives a pattern's directory as typed, which mostly is that spelling: one
// call, and the listing is read only when the case differs.
bool enter_one(const char *name) {
    if (::chdir(name) == 0) return true;
    if (!not_this_spelling(errno)) return false;
    return enter_folded(name);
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
        if (!not_this_spelling(errno)) return false;
        if (!enter_folded(part.c_str())) return false;
    }
    return true;
}

// A handle on the directory `name` names from `dir`, its search permission
// checked as chdir checks it (the "." is looked up inside it). -1 on failure.
int open_dir(int dir, const std::string &name) { return ::openat(dir, (name + "/.").c_str(), posix::DIR_HANDLE); }

// The host form of a DOS path, "C:" prefix dropped; false (errno ENOENT)
// for another drive or nothing.
bool host_form(const char *path, std::string &host) {
    if (int drive; drive_prefix(path, drive) && drive != HOST_DRIVE) {
        errno = ENOENT;
        return false;
    }
    host = path;
    for (char &c : host)
        if (c == '\\') c = '/';
    if (host.empty()) errno = ENOENT;
    return !host.empty();
}

}  // namespace

int getdisk() { return HOST_DRIVE; }

void setdisk(int) {}  // there is no other drive to select

bool getcwd(std::string &out) {
    char buf[PATH_MAX];
    char *path = ::getcwd(buf, sizeof buf);
    if (path == nullptr && errno == ERANGE) path = ::getcwd(nullptr, 0);  // glibc handles any length
    if (path == nullptr) return false;
    dos_form(out, HOST_DRIVE, path);
    if (path != buf) free(path);
    return true;
}

int chdir(const char *path) {
    std::string host;
    if (!host_form(path, host)) return -1;
    if (host.find('/') == std::string::npos && host != "." && host != "..")
        return enter_one(host.c_str()) ? 0 : -1;  // one step: nothing to undo
    if (::chdir(host.c_str()) == 0) return 0;  // the exact spelling wins
    if (!not_this_spelling(errno) && errno != ENAMETOOLONG) return -1;

    posix::close_waiting();
    int here = ::open(".", posix::DIR_HANDLE);
    if (here < 0) return -1;
    bool ok = walk(host);
    int err = errno;
    if (!ok && fchdir(here) != 0) err = errno;
    ::close(here);
    if (ok) return 0;
    errno = err;
    return -1;
}

struct dir_state {
    int fd;
};

void dir_state_deleter::operator()(dir_state *d) const {
    ::close(d->fd);
    delete d;
}

dir_handle opencwd() {
    posix::close_waiting();
    int fd = ::open(".", posix::DIR_HANDLE);
    if (fd < 0) return nullptr;
    return dir_handle(new dir_state{fd});
}

int restorecwd(const dir_handle &dir) { return dir && fchdir(dir->fd) == 0 ? 0 : -1; }

// As chdir, from the handle's directory and by descriptors alone: the whole
// path in its exact spelling first, then a component at a time, each found
// without regard to case where its spelling finds nothing.
dir_handle finddir(const dir_handle &from, const char *path) {
    std::string host;
    if (!host_form(path, host)) return nullptr;
    int base = from ? from->fd : AT_FDCWD;
    posix::close_waiting();
    int fd = open_dir(base, host);
    if (fd < 0 && (not_this_spelling(errno) || errno == ENAMETOOLONG)) {
        fd = host[0] == '/' ? ::open("/", posix::DIR_HANDLE) : ::openat(base, ".", posix::DIR_HANDLE);
        for (size_t pos = 0; fd >= 0 && pos < host.size();) {
            size_t end = host.find('/', pos);
            if (end == std::string::npos) end = host.size();
            std::string part = host.substr(pos, end - pos);
            pos = end + 1;
            if (part.empty()) continue;
            int next = open_dir(fd, part);
            if (next < 0 && not_this_spelling(errno)) {
                std::shared_ptr<listing> names;
                if (const char *found = folded_subdir(fd, part.c_str(), names)) next = open_dir(fd, found);
            }
            int err = errno;
            ::close(fd);
            fd = next;
            errno = err;
        }
    }
    if (fd < 0) return nullptr;
    return dir_handle(new dir_state{fd});
}

const char *last_component(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

dir_handle holding_dir(const dir_handle &from, const char *path) {
    const char *base = last_component(path);
    std::string dir(path, static_cast<size_t>(base - path));
    if (dir.empty()) dir = ".";
    posix::close_waiting();
    int fd = open_dir(from ? from->fd : AT_FDCWD, dir);
    if (fd < 0) return nullptr;
    return dir_handle(new dir_state{fd});
}

bool absolute_path(const char *name, std::string &out) {
    if (name[0] == '/') {
        out = name;
        return true;
    }
    char buf[PATH_MAX];
    char *path = ::getcwd(buf, sizeof buf);
    if (path == nullptr && errno == ERANGE) path = ::getcwd(nullptr, 0);
    if (path == nullptr) return false;
    out = path;
    if (path != buf) free(path);
    if (*name != '\0') {
        if (out.back() != '/') out += '/';
        out += name;
    }
    return true;
}

namespace posix {

int dir_fd(const dir_handle &dir) { return dir->fd; }

}  // namespace posix

}  // namespace dos
