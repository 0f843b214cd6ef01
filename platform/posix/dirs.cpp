// DOS drives and directories on a POSIX host: one drive, C:, rooted at /;
// paths in DOS form with either separator; components found without regard
// to ASCII case, as DOS finds them.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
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

bool is_dir(const char *name) {
    struct stat st;
    return ::stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

// A chdir by one spelling that failed so, another spelling may still enter:
// the name is missing, or not a directory, or a link that loops.
bool not_this_spelling(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Enters the subdirectory of the current directory whose name equals `name`
// but for ASCII case, the first such in byte order.
bool enter_folded(listing &names, const char *name) {
    for (auto [at, end] = names.equal_folded(name); at != end; ++at) {
        unsigned char type = names.type(*at);  // a symbolic link or an unknown type needs a look
        if (type == DT_DIR || ((type == DT_LNK || type == DT_UNKNOWN) && is_dir(names.name(*at))))
            return ::chdir(names.name(*at)) == 0;
    }
    errno = ENOENT;
    return false;
}

bool enter_folded(const char *name) {
    std::shared_ptr<listing> names = list_current_dir(lister::chdir);
    if (names != nullptr) return enter_folded(*names, name);
    errno = ENOENT;
    return false;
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
    if (int drive; drive_prefix(path, drive) && drive != HOST_DRIVE) {
        errno = ENOENT;
        return -1;
    }
    std::string host(path);
    for (char &c : host)
        if (c == '\\') c = '/';
    if (host.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (host.find('/') == std::string::npos && host != "." && host != "..")
        return enter_one(host.c_str()) ? 0 : -1;  // one step: nothing to undo
    if (::chdir(host.c_str()) == 0) return 0;  // the exact spelling wins
    if (!not_this_spelling(errno) && errno != ENAMETOOLONG) return -1;

    posix::close_waiting();
#ifdef PROTOSIFT_HAVE_O_PATH
    int here = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // without O_PATH it must be readable
#endif
    if (here < 0) return -1;
    bool ok = walk(host);
    int err = errno;
    if (!ok && fchdir(here) != 0) err = errno;
    ::close(here);
    if (ok) return 0;
    errno = err;
    return -1;
}

namespace {

// A rename to a free name, never replacing one.
int move(const char *from, const char *to) {
#if defined(PROTOSIFT_HAVE_RENAMEAT2)
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
#elif defined(PROTOSIFT_HAVE_RENAMEX_NP)
    if (renamex_np(from, to, RENAME_EXCL) == 0) return 0;
    if (errno != ENOTSUP && errno != EINVAL) return -1;
#endif
    // No rename that refuses to replace: a hard link never replaces.
    if (::link(from, to) != 0) return -1;
    return ::unlink(from) == 0 ? 0 : -1;
}

}  // namespace

int rename(const char *from, const char *to) {
    if (int err = injected("rename")) {
        errno = err;
        return -1;
    }
    return move(from, to);
}

int replace(const char *from, const char *to) {
    if (int err = injected("rename")) {
        errno = err;
        return -1;
    }
    return ::rename(from, to);
}

int exchange(const char *a, const char *b) {
    if (int err = injected("rename")) {
        errno = err;
        return -1;
    }
#if defined(PROTOSIFT_HAVE_RENAMEAT2)
    if (renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;  // EINVAL: a file system that cannot
#elif defined(PROTOSIFT_HAVE_RENAMEX_NP)
    if (renamex_np(a, b, RENAME_SWAP) == 0) return 0;
    if (errno != ENOTSUP && errno != EINVAL) return -1;
#endif
    // Three moves through a free dot name, each taken back when the next
    // one fails.
    char aside[32];
    for (unsigned tries = 0;; ++tries) {
        snprintf(aside, sizeof aside, ".protosift-%08lx",
                 (static_cast<unsigned long>(getpid()) << 12 ^ tries * 2654435761u) & 0xffffffffu);
        if (move(a, aside) == 0) break;
        if (errno != EEXIST || tries == 100) return -1;
    }
    int err;
    if (move(b, a) != 0) {
        err = errno;
        move(aside, a);
    } else if (move(aside, b) != 0) {
        err = errno;
        move(a, b);
        move(aside, a);
    } else {
        return 0;
    }
    errno = err;
    return -1;
}

bool samefile(const char *a, const char *b) {
    file_id ia, ib;
    return identify(a, &ia) && identify(b, &ib) && ia == ib;
}

int clearname(const char *name) {
    struct stat st;
    if (::lstat(name, &st) != 0) return 0;  // free, or not to be told: the open that follows reports it
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return ::unlink(name);
    errno = EEXIST;
    return -1;
}

bool replaceable(const char *name) {
    struct stat st;
    if (::lstat(name, &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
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
#ifdef PROTOSIFT_HAVE_O_PATH
    int fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);  // needs no read permission
#else
    int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
    if (fd < 0) return nullptr;
    return dir_handle(new dir_state{fd});
}

int restorecwd(const dir_handle &dir) { return dir && fchdir(dir->fd) == 0 ? 0 : -1; }

namespace posix {

const signal_list &ending_signals() {
    static const signal_list list = [] {
        signal_list l{};
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
                        SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGPOLL
                        SIGPOLL,
#elif defined(SIGIO)
                        SIGIO,
#endif
#ifdef SIGPWR
                        SIGPWR,
#endif
#ifdef SIGSTKFLT
                        SIGSTKFLT,
#endif
#ifdef SIGEMT
                        SIGEMT,
#endif
#ifdef SIGLOST
                        SIGLOST,
#endif
             })
            l.sig[l.count++] = sig;
#ifdef SIGRTMIN
        for (int sig = SIGRTMIN; sig <= SIGRTMAX && l.count < std::size(l.sig); ++sig) l.sig[l.count++] = sig;
#endif
        return l;
    }();
    return list;
}

}  // namespace posix

namespace {
int holds = 0;
sigset_t held_from;  // the mask before the first hold
}  // namespace

signal_hold::signal_hold() {
    if (holds++ > 0) return;
    sigset_t ending;
    sigemptyset(&ending);
    const posix::signal_list &list = posix::ending_signals();
    for (size_t i = 0; i < list.count; ++i) sigaddset(&ending, list.sig[i]);
    sigprocmask(SIG_BLOCK, &ending, &held_from);
}

signal_hold::~signal_hold() {
    if (--holds == 0) sigprocmask(SIG_SETMASK, &held_from, nullptr);
}

bool exists(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

bool taken(const char *name) {
    struct stat st;
    return ::lstat(name, &st) == 0;
}

}  // namespace dos
