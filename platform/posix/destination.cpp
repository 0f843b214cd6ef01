// Destinations on a POSIX host: what fopen_dest opens. The name is
// followed through its links only where the system itself would follow
// them; a regular file or a free name gets a new file beside it (or, where
// the directory takes none, in the temporary directory), an append gets
// the file itself under a lock, and anything else is written as it is.
// Every file made on the way is recorded in its slot in the step that
// makes it, for an undo to find. "wx" files of the run's own are made here
// too.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dos.h"
#include "dosform.h"
#include "posix.h"

namespace dos {
using namespace posix;

namespace posix {

slot_table<destination> dests;
own_file owns[8];

// The lock that keeps two runs from writing one file at once. A lock of the
// open file description where the host has one (Linux): it does not
// conflict with flock(2), so a run inside a wrapper that locks the header
// with flock(1) takes its own, and it lasts while any descriptor of the
// description is open. Elsewhere a record lock of the process, which a
// close of any descriptor of the file by this process gives up. With
// `wait` it waits for another run's to go, and a signal that ends the run
// ends the wait. -1 only when another holds it and `wait` is false; a file
// system that keeps no locks is written without. Async-signal-safe.
int lock_file(int fd, bool wait) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    for (;;) {
        int rc = -1;
#ifdef PROTOSIFT_HAVE_OFD_LOCKS
        rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
        if (rc != 0 && errno == EINVAL)  // a kernel without them
#endif
            rc = fcntl(fd, wait ? F_SETLKW : F_SETLK, &lock);
        if (rc == 0) return 0;
        if (errno == EINTR) continue;
        return !wait && (errno == EAGAIN || errno == EACCES) ? -1 : 0;
    }
}

}  // namespace posix

namespace {

// Splits `path` into a handle on its directory and its last component,
// copied to `base`. -1 with errno set on failure, else the handle.
int hold_dir(const std::string &path, char (&base)[NAME_MAX + 1]) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        errno = EISDIR;  // no name to put a file under
        return -1;
    }
    if (name.size() >= sizeof base) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Through its "." the directory part is followed as the system follows
    // a directory on the way, its last link included (fs.protected_symlinks
    // refuses only a link that ends a path), not as a name in its own right.
    int fd = ::open((dir + "/.").c_str(), DIR_HANDLE);
    if (fd >= 0) memcpy(base, name.c_str(), name.size() + 1);
    return fd;
}

bool failed(entry &e, int err) {
    if (e.dir >= 0) ::close(e.dir);
    e.dir = -1;
    errno = err;
    return false;
}

// The entry that `name` stands for: the name itself, or at the end of a
// chain of symbolic links the one the last link names, which may not exist
// yet (where a new file then goes). The system resolves each directory,
// and a link is followed only where the system itself follows it for this
// user (fs.protected_symlinks refuses another's link in a sticky directory
// that others may write): each one is first followed by a stat, and only
// then is its text read. What the name reached that way is the entry found,
// by device and inode, or the name is refused.
bool locate(const char *name, entry &e) {
    std::string path = name;
    struct stat reached = {};
    int reach = -1;  // the system's answer through the first link: 0 or ENOENT; -1 for no link
    for (int hops = 0;; ++hops) {
        e.dir = hold_dir(path, e.base);
        if (e.dir < 0) return false;
        e.exists = fstatat(e.dir, e.base, &e.st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!e.exists && errno != ENOENT) return failed(e, errno);
        if (!e.exists || !S_ISLNK(e.st.st_mode)) break;
        struct stat st;
        int err = fstatat(e.dir, e.base, &st, 0) == 0 ? 0 : errno;
        if (err != 0 && err != ENOENT) return failed(e, err);  // refused, or a loop
        if (hops == 0) {
            reach = err;
            reached = st;
        }
        if (hops == 40) return failed(e, ELOOP);
        char text[PATH_MAX];
        ssize_t n = readlinkat(e.dir, e.base, text, sizeof text);
        if (n <= 0 || static_cast<size_t>(n) == sizeof text) return failed(e, n < 0 ? errno : ENAMETOOLONG);
        std::string target(text, static_cast<size_t>(n));
        size_t slash = path.rfind('/');
        path = target[0] == '/' || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
        ::close(e.dir);
        e.dir = -1;
    }
    if (reach >= 0 && ((reach == 0) != e.exists || (reach == 0 && !same_file(reached, e.st)))) return failed(e, EACCES);
    return true;
}

// A new file of this run's own in d.dir, named in d.temp, made with the
// signals held so that the slot names it before a handler can look. -1
// with errno set on failure.
int make_temp(destination &d) {
    int fd = -1;
    signal_hold hold;
    try_temp_names([&](const char *name) {
        memcpy(d.temp, name, TEMP_NAME_SIZE);
        fd = ::openat(d.dir, d.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return fd >= 0 || errno != EEXIST;
    });
    if (fd < 0) d.temp[0] = '\0';
    d.fd = fd;
    return fd;
}

// "w" on a regular file or a free name: a new file beside it, which takes
// its name at fcommit, with the permission bits it has or a new file gets.
int open_new(entry &e, destination &d) {
    // A header the user may not write stays as it is, as an open for
    // writing would leave it, though its directory would let it be replaced.
    if (e.exists && faccessat(e.dir, e.base, W_OK, AT_EACCESS) != 0) return -1;
    d.dir = e.dir;  // the slot's from here on
    memcpy(d.target, e.base, sizeof d.target);
    int fd = make_temp(d);
    if (fd >= 0) {
        e.dir = -1;
        mode_t mode;
        if (e.exists) {
            mode = e.st.st_mode & 0777;
        } else {
            mode_t mask = umask(0);
            umask(mask);
            mode = 0666 & ~mask;
        }
        // A file system without permission bits (vfat, exfat) refuses to
        // set them: the header is then made without them.
        int refused = injected("chmod");
        if (refused == 0 && fchmod(fd, mode) != 0) refused = errno;
        if (refused == 0 || refused == EPERM || refused == ENOTSUP || refused == EOPNOTSUPP) return fd;
        errno = refused;
        return -1;
    }
    if (!e.exists || (errno != EACCES && errno != EPERM)) {
        e.dir = -1;
        return -1;
    }

    // A directory closed to new files may still hold a file that may be
    // written: the header is then made in the temporary directory and
    // copied into it at the end, so that the file is read as it was until
    // then.
    int into = open_regular(e, 0);
    e.dir = -1;
    if (into < 0) return -1;
    ::close(d.dir);
    d.dir = -1;
    const char *tmp = getenv("TMPDIR");
    int dir = ::open(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", DIR_HANDLE);
    if (dir < 0) {
        int err = errno;
        ::close(into);
        errno = err;
        return -1;
    }
    d.dir = dir;
    d.into = into;
    d.target[0] = '\0';
    return make_temp(d);
}

// "a" on a regular file or a free name: the file itself, made where it is
// not there yet, and locked against other runs to the end of this one.
int open_append(entry &e, destination &d) {
    int fd;
    {
        closing later;
        signal_hold hold;  // a file made now is the slot's before a handler can look
        fd = e.exists ? open_regular(e, O_APPEND, later)
                      : ::openat(e.dir, e.base, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            d.fd = fd;
            d.dir = e.dir;
            e.dir = -1;
            memcpy(d.target, e.base, sizeof d.target);
            d.created = !e.exists;
        }
    }
    if (fd < 0) {
        if (errno == EEXIST) errno = EAGAIN;  // made by another meanwhile: look again
        return -1;
    }
    // Two runs appending to one file take turns, so that no other run's
    // header comes between this one's pieces. The wait holds no signal.
    wait_for_lock(fd);
    // The run waited for may have given up a file it had made, and taken
    // it away: then there is a name to look at again.
    struct stat st, now;
    if (fstat(fd, &st) != 0 || fstatat(d.dir, d.target, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(st, now)) {
        d.created = false;
        errno = EAGAIN;
        return -1;
    }
    signal_hold hold;
    d.keep = st.st_size;
    if (d.keep > 0) d.created = false;  // another run's header is in it by now
    return fd;
}

// Opens the destination into slot d, which holds every file made on the
// way. 0, or -1 with errno set; a failure leaves d for undo and release.
int open_dest(const char *name, bool append, destination &d) {
    for (int tries = 0; tries < 8; ++tries) {
        entry e;
        if (!locate(name, e)) return -1;
        int fd;
        if (e.exists && !S_ISREG(e.st.st_mode)) {
            ::close(e.dir);
            // A device, a FIFO, a terminal: written as it is, through the
            // name, as a shell's redirection writes it. The open waits for a
            // FIFO's reader as the shell's does, with no signal held.
            fd = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0));
            if (fd < 0) return -1;
            struct stat st;
            if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
                d.fd = fd;
                return 0;
            }
            ::close(fd);  // a regular file by now, which is not written in place
            continue;
        }
        fd = append ? open_append(e, d) : open_new(e, d);
        if (e.dir >= 0) ::close(e.dir);
        if (fd >= 0) return 0;
        if (errno != EAGAIN) return -1;
        // The name changed while it was opened: what was made goes, and the
        // name is looked at again.
        closing later;
        signal_hold hold;
        undo(d);
        release(d, later);
        d.used = true;
    }
    return -1;
}

}  // namespace

namespace posix {

int open_regular(const entry &e, int flags, closing &later) {
    int fd = ::openat(e.dir, e.base, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENXIO || errno == ENOENT) errno = EAGAIN;  // a link, a FIFO, gone
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !same_file(st, e.st)) {
        later.add(fd);
        errno = EAGAIN;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int open_regular(const entry &e, int flags) {
    closing later;
    return open_regular(e, flags, later);
}

int open_own(const char *name) {
    char base[NAME_MAX + 1];
    int dir = hold_dir(name, base);
    if (dir < 0) return -1;
    closing later;
    signal_hold hold;
    own_file *slot = nullptr;
    for (own_file &o : owns) {
        struct stat st;
        bool stale = o.dir >= 0 && !(fstatat(o.dir, o.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == o.dev &&
                                      st.st_ino == o.ino);
        if (stale) {
            later.add(o.dir);
            o = own_file();
        }
        if (o.dir < 0) slot = &o;
    }
    int fd = slot != nullptr ? ::openat(dir, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    struct stat st;
    if (slot == nullptr) errno = EMFILE;
    if (fd < 0 || fstat(fd, &st) != 0) {
        int err = errno;
        if (fd >= 0) ::unlinkat(dir, base, 0);
        later.add(fd);
        later.add(dir);
        errno = err;
        return -1;
    }
    slot->dir = dir;
    memcpy(slot->name, base, sizeof slot->name);
    slot->dev = st.st_dev;
    slot->ino = st.st_ino;
    return fd;
}

}  // namespace posix

unsigned long temp_seed() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(getpid()) << 16);
}

FILE *fopen_dest(const char *name, const char *mode) {
    bool append, binary;
    if (!dest_mode(mode, append, binary)) return nullptr;
    close_waiting();
    destination *d = dests.free_slot();
    if (d == nullptr) return nullptr;
    guard_destinations();
    std::unique_ptr<text_file> file = new_text_file(false);
    d->used = true;  // empty: a handler that looks finds nothing to put right yet
    int fd = -1;
    struct stat st;
    if (open_dest(name, append, *d) == 0 && fstat(d->fd, &st) == 0) fd = fcntl(d->fd, F_DUPFD_CLOEXEC, 0);
    text_file *f = file.get();
    FILE *stream = fd >= 0 ? stream_on(std::move(file), fd, false, st) : nullptr;
    if (stream == nullptr) {
        int err = errno;
        closing later;
        signal_hold hold;
        undo(*d);
        release(*d, later);
        errno = err;
        return nullptr;
    }
    d->file = f;
    f->dest = d;
    f->binary = binary;
    d->stream = stream;
    return stream;
}

}  // namespace dos
