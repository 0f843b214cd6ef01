/* A file system for tests that gives every read at most 4 KiB, as some
 * network and FUSE file systems do: the files of one directory, read only,
 * with direct I/O so that no page cache gathers the pieces.
 *
 *   short_read_fs SOURCE MOUNTPOINT
 *
 * It stays in the foreground and unmounts when it ends (SIGTERM). */
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { MOST = 4096 };

static int source = -1;

/* The name below the source directory; "." for the root. */
static const char *below(const char *path) { return path[1] == '\0' ? "." : path + 1; }

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    (void)fi;
    return fstatat(source, below(path), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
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

static int fs_open(const char *path, struct fuse_file_info *fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    int fd = openat(source, below(path), O_RDONLY);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    fi->direct_io = 1;
    return 0;
}

static int fs_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    (void)path;
    ssize_t n = pread((int)fi->fh, buf, size < MOST ? size : MOST, offset);
    return n < 0 ? -errno : (int)n;
}

static int fs_release(const char *path, struct fuse_file_info *fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: short_read_fs SOURCE MOUNTPOINT\n");
        return 2;
    }
    source = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (source < 0) {
        perror(argv[1]);
        return 1;
    }
    static const struct fuse_operations ops = {
        .getattr = fs_getattr,
        .open = fs_open,
        .read = fs_read,
        .release = fs_release,
        .readdir = fs_readdir,
    };
    char *args[] = {argv[0], "-f", "-s", argv[2], NULL};
    return fuse_main(4, args, &ops, NULL);
}
