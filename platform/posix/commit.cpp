// Committing a destination on a POSIX host: the new file takes the name by
// a rename, or, where the directory lets no one replace another's file,
// its bytes are copied into the old file under that file's lock. A
// failure puts the disk back as it was.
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

// Copies the finished new file over the target's bytes and cuts the target
// to its length; the caller holds the target's lock. Room is taken first,
// so that a full disk or a size limit leaves the old bytes alone; an error
// of the disk after that, in a read or a write, can leave them partly
// overwritten. The new file's descriptor is `later`'s to close. 0, or -1
// with errno set.
int copy_into(destination &d, closing &later) {
    int from = ::openat(d.dir, d.temp, O_RDONLY | O_CLOEXEC);
    later.add(from);
    struct stat st, old;
    if (from < 0 || fstat(from, &st) != 0 || fstat(d.into, &old) != 0) return -1;
    int rc = st.st_size > old.st_size ? posix_fallocate(d.into, 0, st.st_size) : 0;
    // Where no room can be taken ahead (a file system without it, whose
    // stand-in needs to read a file opened for writing only), the writes
    // find out.
    if (rc == EINVAL || rc == EOPNOTSUPP || rc == EBADF) rc = 0;
    static char block[1 << 16];
    off_t at = 0;
    while (rc == 0) {
        ssize_t n = ::pread(from, block, sizeof block, at);
        if (n == 0) break;
        if (n < 0) {
            if (errno != EINTR) rc = errno;
            continue;
        }
        int refused = injected("write");
        ssize_t put = refused != 0 ? (errno = refused, -1) : ::pwrite(d.into, block, static_cast<size_t>(n), at);
        if (put != n) rc = put < 0 ? errno : EIO;
        at += put > 0 ? put : 0;
    }
    // A failure before the first byte was copied leaves the old bytes, and
    // no more of them than there were.
    if (rc != 0 && at == 0) static_cast<void>(::ftruncate(d.into, old.st_size));
    if (rc == 0 && ::ftruncate(d.into, at) != 0) rc = errno;
    if (rc == 0) return 0;
    errno = rc;
    return -1;
}

// Puts a finished new file under the target's name: a rename where the
// directory allows it, else a copy into the old file, each once no other
// run appends to the old file. Nothing here waits with a signal held; only
// a lock another run holds is waited for.
int put_in_place(destination &d) {
    if (d.into < 0) {
        entry e;
        e.dir = d.dir;
        memcpy(e.base, d.target, sizeof e.base);
        bool there = fstatat(d.dir, d.target, &e.st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(e.st.st_mode);
        // An append to the old file holds its lock to the end of its run,
        // and its header would go with the file the rename replaces: the
        // rename waits for it, with no signal held. The old file is opened
        // without waiting for anything, and only while it is a regular file.
        // Its lock goes with its descriptor, once the rename is made and
        // the signals are no longer held.
        int old = there ? open_regular(e, 0) : -1;
        if (old >= 0) wait_for_lock(old);
        {
            closing later;
            signal_hold hold;
            later.add(old);
            int refused = injected("rename");
            if ((refused != 0 ? (errno = refused, -1) : ::renameat(d.dir, d.temp, d.dir, d.target)) == 0) {
                d.temp[0] = '\0';
                return 0;
            }
        }
        // A directory that lets no one replace another's file (sticky):
        // the file may still be written, if a regular file is what it is.
        if (errno != EPERM && errno != EACCES) return -1;
        there = fstatat(d.dir, d.target, &e.st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(e.st.st_mode);
        d.into = there ? open_regular(e, 0) : -1;
        if (d.into < 0) {
            errno = EPERM;
            return -1;
        }
    }
    // Two runs copying into one file take turns: each leaves a whole
    // header. The old length is the one found with the lock held.
    wait_for_lock(d.into);
    // The one step that holds the signals across writes: once the first
    // byte lies over the old ones, the old header is gone and only the
    // whole new one is a sound end. On a file system whose writes wait, a
    // signal waits with them. No close waits with it.
    closing later;
    signal_hold hold;
    int rc = copy_into(d, later);
    ::unlinkat(d.dir, d.temp, 0);
    d.temp[0] = '\0';
    return rc;
}

}  // namespace

int fcommit(FILE *stream) {
    close_waiting();
    destination *d = dests.of(stream);
    if (d == nullptr) return fclose(stream) == 0 ? 0 : -1;
    int rc = fclose(stream) == 0 ? 0 : -1;
    if (rc == 0 && d->temp[0] != '\0') rc = put_in_place(*d);
    int err = errno;
    closing later;
    signal_hold hold;
    if (rc != 0) undo(*d);
    release(*d, later);
    errno = err;
    return rc;
}

}  // namespace dos
