// Files as a whole on a POSIX host: renames that never or always replace,
// the exchange of two names, a name made free, and what makes a file
// itself (its device and inode) and its permission bits.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dos.h"
#include "posix.h"

namespace dos {
using namespace posix;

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
    // No rename that refuses to replace: a hard link never replaces. A
    // link whose old name cannot go is taken back, so that the move either
    // happened or left both names as they were.
    if (::link(from, to) != 0) return -1;
    if (::unlink(from) == 0) return 0;
    int err = errno;
    ::unlink(to);
    errno = err;
    return -1;
}

}  // namespace

int rename(const char *from, const char *to) {
    if (injected_failure("rename")) return -1;
    return move(from, to);
}

int replace(const char *from, const char *to) {
    if (injected_failure("rename")) return -1;
    return ::rename(from, to);
}

int exchange(const char *a, const char *b) {
    if (injected_failure("rename")) return -1;
#if defined(PROTOSIFT_HAVE_RENAMEAT2)
    if (renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;  // EINVAL: a file system that cannot
#elif defined(PROTOSIFT_HAVE_RENAMEX_NP)
    if (renamex_np(a, b, RENAME_SWAP) == 0) return 0;
    if (errno != ENOTSUP && errno != EINVAL) return -1;
#endif
    // Three moves through a free dot name, each taken back when the next
    // one fails.
    char aside[TEMP_NAME_SIZE];
    bool moved = false;
    try_temp_names([&](const char *name) {
        memcpy(aside, name, sizeof aside);
        moved = move(a, aside) == 0;
        return moved || errno != EEXIST;
    });
    if (!moved) return -1;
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

bool exists(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

bool taken(const char *name) {
    struct stat st;
    return ::lstat(name, &st) == 0;
}

namespace posix {

file_id id_of(const struct stat &st) {
    file_id id;
    id.volume = static_cast<unsigned long long>(st.st_dev);
    id.index = static_cast<unsigned long long>(st.st_ino);
    id.device = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    return id;
}

}  // namespace posix

bool identify(const char *name, file_id *id) {
    struct stat st;
    if (::stat(name, &st) != 0) return false;
    *id = id_of(st);
    return true;
}

bool identify(FILE *stream, file_id *id) {
    if (text_file *file = text_file_of(stream)) {
        *id = file->id;
        return true;
    }
    int fd = fileno(stream);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return false;
    *id = id_of(st);
    return true;
}

int copymode(FILE *from, FILE *to) {
    if (injected_failure("chmod")) return -1;
    text_file *a = text_file_of(from), *b = text_file_of(to);
    int in = a != nullptr ? a->fd : fileno(from), out = b != nullptr ? b->fd : fileno(to);
    struct stat st;
    if (in < 0 || out < 0) {
        errno = EBADF;
        return -1;
    }
    if (fstat(in, &st) != 0) return -1;
    // The permission bits only: a set-user or set-group bit would come with
    // the owner of the new file, not of the old one.
    return fchmod(out, st.st_mode & 0777);
}

}  // namespace dos
