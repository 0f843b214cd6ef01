/* A file system for tests whose writes wait, as a hung network mount's or
 * a slow FUSE one's do: the files of one directory, read and written
 * through, but every write waits until the writer is interrupted by a
 * signal (then it fails with EINTR and writes nothing), or for at most ten
 * seconds (then it fails with EIO). Direct I/O, so that every write reaches
 * it and none waits in the page cache.
 *
 *   stalling_fs [--flush=N] SOURCE MOUNTPOINT
 *
 * With --flush=N the writes go through, and it is the Nth flush (the
 * request a close(2) of any descriptor of one of its files makes, counted
 * from 1 over the whole mount) that waits so, as a close waits for a
 * network file system's server; every other flush is answered at once.
 *
 * It stays in the foreground and unmounts when it ends (SIGTERM). Its
 * requests run on threads of their own, so that a writer's interrupt, and
 * the cut-back or removal the writer then makes, are answered while a
 * write or a flush waits. */
#define _GNU_SOURCE
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int source = -1;
static long stalled_flush = 0; /* 0: the writes wait instead */
static atomic_long flushes;

/* The name below the source directory; "." for the root. */
static const char *below(const char *path) { return path[1] == '\0' ? "." : path + 1; }

static int result(int rc) { return rc < 0 ? -errno : rc; }

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    if (fi != NULL) return result(fstat((int)fi->fh, st));
    return result(fstatat(source, below(path), st, AT_SYMLINK_NOFOLLOW));
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    int fd = openat(source, below(path), O_RDONLY | O_DIRECTORY);
    DIR *d = fd >= 0 ? fdopendir(fd) : NULL;
    if (d == NULL) {
        int err = errno;
        if (fd >= 0) close(fd);
        return -err;
    }
    struct dirent *e;
    while ((e = readdir(d)) != NULL) fill(buf, e->d_name, NULL, 0, 0);
    closedir(d);
    return 0;
}

static int opened(int fd, struct fuse_file_info *fi) {
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    fi->direct_io = 1;
    return 0;
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
    return opened(openat(source, below(path), fi->flags & ~(O_NOFOLLOW | O_CREAT | O_EXCL)), fi);
}

static int fs_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
    return opened(openat(source, below(path), fi->flags | O_CREAT, mode), fi);
}

static int fs_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    (void)path;
    return result((int)pread((int)fi->fh, buf, size, offset));
}

/* Until the request is interrupted (EINTR), or for ten seconds (EIO). */
static int stall(void) {
    struct timespec tick = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 1000; ++i) {
        if (fuse_interrupted()) return -EINTR;
        nanosleep(&tick, NULL);
    }
    return -EIO;
}

static int fs_write(const char *path, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    (void)path;
    if (stalled_flush == 0) return stall();
    return result((int)pwrite((int)fi->fh, buf, size, offset));
}

static int fs_flush(const char *path, struct fuse_file_info *fi) {
    (void)path;
    (void)fi;
    return atomic_fetch_add(&flushes, 1) + 1 == stalled_flush ? stall() : 0;
}

static int fs_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
    if (fi != NULL) return result(ftruncate((int)fi->fh, size));
    int fd = openat(source, below(path), O_WRONLY);
    if (fd < 0) return -errno;
    int rc = result(ftruncate(fd, size));
    close(fd);
    return rc;
}

static int fs_chmod(const char *path, mode_t mode, struct fuse_file_info *fi) {
    if (fi != NULL) return result(fchmod((int)fi->fh, mode));
    return result(fchmodat(source, below(path), mode, 0));
}

static int fs_unlink(const char *path) { return result(unlinkat(source, below(path), 0)); }

static int fs_rename(const char *from, const char *to, unsigned int flags) {
    if (flags != 0) return -EINVAL;
    return result(renameat(source, below(from), source, below(to)));
}

/* A file removed while open goes at once, never renamed to a hidden name
 * that its release removes only later, after the writer is gone and a
 * test has looked. */
static void *fs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
    (void)conn;
    cfg->hard_remove = 1;
    return NULL;
}

static int fs_release(const char *path, struct fuse_file_info *fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

int main(int argc, char **argv) {
    char *program = argv[0];
    if (argc == 4 && strncmp(argv[1], "--flush=", 8) == 0) {
        char *end;
        stalled_flush = strtol(argv[1] + 8, &end, 10);
        if (*end != '\0' || stalled_flush <= 0) stalled_flush = -1;
        ++argv;
        --argc;
    }
    if (argc != 3 || stalled_flush < 0) {
        fprintf(stderr, "usage: stalling_fs [--flush=N] SOURCE MOUNTPOINT\n");
        return 2;
    }
    source = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (source < 0) {
        perror(argv[1]);
        return 1;
    }
    static const struct fuse_operations ops = {
        .init = fs_init,
        .getattr = fs_getattr,
        .readdir = fs_readdir,
        .open = fs_open,
        .create = fs_create,
        .read = fs_read,
        .write = fs_write,
        .truncate = fs_truncate,
        .chmod = fs_chmod,
        .unlink = fs_unlink,
        .rename = fs_rename,
        .release = fs_release,
    };
    /* Only this mode answers flushes: without the operation the kernel
     * sends no more of them. */
    struct fuse_operations flushing = ops;
    flushing.flush = fs_flush;
    char *args[] = {program, "-f", argv[2], NULL};
    return fuse_main(3, args, stalled_flush > 0 ? &flushing : &ops, NULL);
}
