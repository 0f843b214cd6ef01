// The floor under the tool's reading: a program that only opens, reads and
// closes the files a list names, and does nothing with their bytes. On N
// threads that share the process's descriptor table as the reader's
// workers do, or through io_uring with direct descriptors (no table), on
// one ring or on one ring per thread, each with a fixed number of files in
// flight. Prints the files and bytes read; time it from outside.
//
// `checked` does what a worker of the reader does for each file: opens it
// by a handle on its directory without blocking (a FIFO swapped in stays
// harmless), takes a status of the descriptor opened (only a regular file
// is read; its size says where it ends), reads it to that end, and takes a
// second status after the last read (a size or change time not what it was
// tells a file rewritten while it was read). `checked-uring` does the same
// through io_uring, in one of the forms a ring can take:
//   fd       ordinary descriptors opened, read and closed through the ring,
//            each status an fstat on the ring's thread
//   statx    the same, each status the ring's statx of the descriptor
//   path     direct descriptors (no table), each status the ring's statx
//            of the name: a status of whatever the name holds by then, not
//            of what was opened
//   install  direct descriptors, each given a descriptor in the table too
//            (IORING_OP_FIXED_FD_INSTALL) for its two fstats
//
// Usage: bench_open_read LIST threads N
//        bench_open_read LIST uring RINGS DEPTH
//        bench_open_read LIST checked N
//        bench_open_read LIST checked-own N
//        bench_open_read LIST checked-uring FORM RINGS DEPTH
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef PROTOSIFT_BENCH_URING
#include <liburing.h>
#endif

namespace {

constexpr size_t SHARE = 1 << 17;  // what the reader reads of a file at once

std::vector<std::string> names;
std::atomic<size_t> next{0};
std::atomic<unsigned long long> total{0};
std::atomic<size_t> failed{0};

// For `checked`: each name as a handle on its directory and the name
// there, as the lister hands them to the reader.
struct entry {
    int dir;
    const char *base;
};
std::vector<entry> entries;
std::atomic<size_t> refused{0};  // not a regular file
std::atomic<size_t> unread{0};   // a read failed, or the file changed while it was read
std::atomic<size_t> again{0};    // a read of the ring's that said EAGAIN and was made again

constexpr int OPEN_FLAGS = O_RDONLY | O_NONBLOCK;

void note_failed(size_t i, int err) {
    if (failed.fetch_add(1) == 0) fprintf(stderr, "bench_open_read: %s: %s\n", names[i].c_str(), strerror(err));
}

// The handles on the directories, opened before any file is read.
void open_dirs() {
    std::map<std::string, int> dirs;
    for (const std::string &name : names) {
        size_t slash = name.rfind('/');
        std::string dir = slash == std::string::npos ? "." : name.substr(0, slash);
        auto [it, added] = dirs.emplace(dir, -1);
        if (added) {
            it->second = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (it->second < 0) {
                fprintf(stderr, "bench_open_read: %s: %s\n", dir.c_str(), strerror(errno));
                exit(1);
            }
        }
        entries.push_back({it->second, name.c_str() + (slash == std::string::npos ? 0 : slash + 1)});
    }
}

bool same(const struct stat &a, const struct stat &b) {
    return a.st_size == b.st_size && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// What a worker does for each file; `dir_of` gives the handle on its
// directory in the worker's table.
template <typename Dir>
void checked_files(Dir dir_of) {
    std::vector<char> buf(SHARE);
    unsigned long long bytes = 0;
    for (size_t i; (i = next.fetch_add(1)) < entries.size();) {
        int fd = ::openat(dir_of(entries[i].dir), entries[i].base, OPEN_FLAGS | O_CLOEXEC);
        if (fd < 0) {
            note_failed(i, errno);
            continue;
        }
        struct stat st, after;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            ++refused;
            continue;
        }
        off_t at = 0;
        bool good;
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), SHARE);
            if (n < 0) {
                if (errno == EINTR) continue;
                good = false;
                break;
            }
            if (n == 0) {
                good = at >= st.st_size && fstat(fd, &after) == 0 && same(st, after);
                break;
            }
            at += n;
            if (st.st_size > 0 && at >= st.st_size) {
                good = fstat(fd, &after) == 0 && same(st, after);
                break;
            }
        }
        bytes += static_cast<unsigned long long>(at);
        ::close(fd);
        if (!good) ++unread;
    }
    total += bytes;
}

void checked_threads() {
    checked_files([](int dir) { return dir; });
}

// For `checked-own` (by syscall: glibc 2.36's <sys/pidfd.h> does not
// declare its calls extern "C"): the process, to copy descriptors from, and the
// workers' start, held until every one's table is its own and the
// directories are open.
int self = -1;
int dir_limit = 0;  // above every directory handle
std::mutex start_lock;
std::condition_variable start_cv;
unsigned own_tables = 0;
bool dirs_open = false;

void checked_own_table() {
    if (::unshare(CLONE_FILES) != 0) {
        fprintf(stderr, "bench_open_read: no descriptor table of its own: %s\n", strerror(errno));
        exit(3);
    }
    {
        std::unique_lock<std::mutex> hold(start_lock);
        ++own_tables;
        start_cv.notify_all();
        start_cv.wait(hold, [] { return dirs_open; });
    }
    std::vector<int> mine(static_cast<size_t>(dir_limit), -1);
    checked_files([&mine](int dir) {
        int &fd = mine[static_cast<size_t>(dir)];
        if (fd < 0 && (fd = static_cast<int>(syscall(SYS_pidfd_getfd, self, dir, 0))) < 0) {
            fprintf(stderr, "bench_open_read: no copy of a directory's handle: %s\n", strerror(errno));
            exit(3);
        }
        return fd;
    });
}

void by_threads() {
    std::vector<char> buf(SHARE);
    unsigned long long bytes = 0;
    for (size_t i; (i = next.fetch_add(1)) < names.size();) {
        int fd = ::open(names[i].c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            if (failed.load() == 0) fprintf(stderr, "bench_open_read: %s: %s\n", names[i].c_str(), strerror(errno));
            ++failed;
            continue;
        }
        ssize_t n;
        while ((n = ::read(fd, buf.data(), SHARE)) > 0) bytes += static_cast<size_t>(n);
        ::close(fd);
    }
    total += bytes;
}

#ifdef PROTOSIFT_BENCH_URING
// One ring: `depth` files in flight, each an open into a direct
// descriptor, a read linked to it and a close linked to that. A file
// longer than its share is read on by a second chain from where the first
// stopped.
void by_ring(unsigned depth) {
    struct io_uring ring;
    if (int err = io_uring_queue_init(depth * 4, &ring, 0); err < 0) {
        fprintf(stderr, "bench_open_read: io_uring refused: %s\n", strerror(-err));
        exit(3);
    }
    if (int err = io_uring_register_files_sparse(&ring, depth); err < 0) {
        fprintf(stderr, "bench_open_read: no direct descriptors: %s\n", strerror(-err));
        exit(3);
    }
    struct slot {
        size_t file = 0;
        unsigned long long at = 0;
        int pending = 0;  // completions still to come
        int got = 0;      // what the read gave
        bool open_failed = false;
    };
    std::vector<slot> slots(depth);
    std::vector<char> bufs(depth * SHARE);
    std::vector<unsigned> free_slots;
    for (unsigned s = 0; s < depth; ++s) free_slots.push_back(s);
    unsigned long long bytes = 0;
    size_t in_flight = 0;
    auto submit = [&](unsigned s) {
        slot &sl = slots[s];
        struct io_uring_sqe *sqe = io_uring_get_sqe(&ring);
        // A direct descriptor is in no table an exec could pass on: O_CLOEXEC is refused.
        io_uring_prep_openat_direct(sqe, AT_FDCWD, names[sl.file].c_str(), O_RDONLY | O_NONBLOCK, 0, s);
        sqe->flags |= IOSQE_IO_HARDLINK;
        io_uring_sqe_set_data64(sqe, (static_cast<unsigned long long>(s) << 2) | 0);
        sqe = io_uring_get_sqe(&ring);
        io_uring_prep_read(sqe, static_cast<int>(s), bufs.data() + s * SHARE, SHARE, sl.at);
        sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
        io_uring_sqe_set_data64(sqe, (static_cast<unsigned long long>(s) << 2) | 1);
        sqe = io_uring_get_sqe(&ring);
        io_uring_prep_close_direct(sqe, s);
        io_uring_sqe_set_data64(sqe, (static_cast<unsigned long long>(s) << 2) | 2);
        sl.pending = 3;
        sl.got = 0;
        sl.open_failed = false;
        ++in_flight;
    };
    for (;;) {
        while (!free_slots.empty()) {
            size_t i = next.fetch_add(1);
            if (i >= names.size()) break;
            unsigned s = free_slots.back();
            free_slots.pop_back();
            slots[s] = slot();
            slots[s].file = i;
            submit(s);
        }
        if (in_flight == 0) break;
        io_uring_submit_and_wait(&ring, 1);
        struct io_uring_cqe *cqe;
        unsigned head, seen = 0;
        io_uring_for_each_cqe(&ring, head, cqe) {
            ++seen;
            unsigned long long d = io_uring_cqe_get_data64(cqe);
            slot &sl = slots[d >> 2];
            if ((d & 3) == 0 && cqe->res < 0) {
                sl.open_failed = true;
                if (failed.load() == 0) fprintf(stderr, "bench_open_read: %s: %s\n", names[sl.file].c_str(), strerror(-cqe->res));
            }
            if ((d & 3) == 1) sl.got = cqe->res;
            if (--sl.pending > 0) continue;
            --in_flight;
            if (sl.open_failed) {
                ++failed;
                free_slots.push_back(static_cast<unsigned>(d >> 2));
            } else if (sl.got > 0) {
                bytes += static_cast<unsigned>(sl.got);
                sl.at += static_cast<unsigned>(sl.got);
                if (static_cast<size_t>(sl.got) == SHARE)
                    submit(static_cast<unsigned>(d >> 2));  // more to read
                else
                    free_slots.push_back(static_cast<unsigned>(d >> 2));
            } else {
                free_slots.push_back(static_cast<unsigned>(d >> 2));
            }
        }
        io_uring_cq_advance(&ring, seen);
    }
    io_uring_queue_exit(&ring);
    total += bytes;
}

// Not in every liburing's header: the kernel's number for it (Linux 6.8).
constexpr unsigned OP_FIXED_FD_INSTALL = 54;

enum form_t { by_fd, by_statx, by_path, by_install };
form_t form;

bool direct(form_t f) { return f == by_path || f == by_install; }

bool same_statx(const struct statx &a, const struct statx &b) {
    return a.stx_size == b.stx_size && a.stx_ctime.tv_sec == b.stx_ctime.tv_sec &&
           a.stx_ctime.tv_nsec == b.stx_ctime.tv_nsec;
}

// One ring doing what a worker does, for `depth` files at a time. A file
// goes through steps, each of one operation or a few linked ones, sent
// with every other slot's in one call: the open (with the status of the
// name, or the installing of a descriptor, linked to it); the status of
// the descriptor, where that is a step of its own; the reads, the second
// status linked to the one that should reach the end; the close.
void checked_ring(unsigned depth) {
    struct io_uring ring;
    if (int err = io_uring_queue_init(depth * 4, &ring, 0); err < 0) {
        fprintf(stderr, "bench_open_read: io_uring refused: %s\n", strerror(-err));
        exit(3);
    }
    if (direct(form)) {
        if (int err = io_uring_register_files_sparse(&ring, depth); err < 0) {
            fprintf(stderr, "bench_open_read: no direct descriptors: %s\n", strerror(-err));
            exit(3);
        }
    }
    enum op_t { op_open, op_first, op_read, op_after, op_close, ops };
    enum step_t { opening, first_status, reading, after_status, closing };
    struct slot {
        size_t file = 0;
        step_t step = opening;
        int pending = 0;    // completions still to come for this step
        int res[ops] = {};  // what each operation gave
        int fd = -1;        // an ordinary descriptor, where the form has one
        off_t size = 0, at = 0;
        bool after_linked = false;  // the second status went with the last read
        bool good = true;
        struct stat st = {};
        struct statx sx = {}, sx_after = {};
    };
    std::vector<slot> slots(depth);
    std::vector<char> bufs(depth * SHARE);
    std::vector<unsigned> free_slots;
    for (unsigned s = 0; s < depth; ++s) free_slots.push_back(s);
    unsigned long long bytes = 0;
    size_t in_flight = 0;
    const unsigned mask = STATX_TYPE | STATX_SIZE | STATX_CTIME | STATX_INO;

    auto sqe_for = [&](unsigned s, op_t op) {
        struct io_uring_sqe *sqe = io_uring_get_sqe(&ring);
        io_uring_sqe_set_data64(sqe, (static_cast<unsigned long long>(s) << 3) | op);
        ++slots[s].pending;
        return sqe;
    };
    auto prep_status = [&](unsigned s, struct statx *into, op_t op) {
        slot &sl = slots[s];
        const entry &e = entries[sl.file];
        struct io_uring_sqe *sqe = sqe_for(s, op);
        if (form == by_path)
            io_uring_prep_statx(sqe, e.dir, e.base, 0, mask, into);
        else
            io_uring_prep_statx(sqe, sl.fd, "", AT_EMPTY_PATH, mask, into);
    };
    auto submit_open = [&](unsigned s) {
        slot &sl = slots[s];
        const entry &e = entries[sl.file];
        sl.step = opening;
        struct io_uring_sqe *sqe = sqe_for(s, op_open);
        if (!direct(form)) {
            io_uring_prep_openat(sqe, e.dir, e.base, OPEN_FLAGS | O_CLOEXEC, 0);
            return;
        }
        // A direct descriptor is in no table an exec could pass on: O_CLOEXEC is refused.
        io_uring_prep_openat_direct(sqe, e.dir, e.base, OPEN_FLAGS, 0, s);
        sqe->flags |= IOSQE_IO_LINK;
        if (form == by_path) {
            prep_status(s, &sl.sx, op_first);
        } else {
            sqe = sqe_for(s, op_first);
            io_uring_prep_rw(OP_FIXED_FD_INSTALL, sqe, static_cast<int>(s), nullptr, 0, 0);
            sqe->flags |= IOSQE_FIXED_FILE;
        }
    };
    auto submit_read = [&](unsigned s) {
        slot &sl = slots[s];
        sl.step = reading;
        struct io_uring_sqe *sqe = sqe_for(s, op_read);
        io_uring_prep_read(sqe, direct(form) ? static_cast<int>(s) : sl.fd, bufs.data() + s * SHARE, SHARE,
                           static_cast<unsigned long long>(sl.at));
        if (direct(form)) sqe->flags |= IOSQE_FIXED_FILE;
        sl.after_linked = (form == by_statx || form == by_path) && sl.size > 0 && sl.size - sl.at <= off_t(SHARE);
        if (sl.after_linked) {
            // A read shorter than asked breaks a plain link, and the last read is.
            sqe->flags |= IOSQE_IO_HARDLINK;
            prep_status(s, &sl.sx_after, op_after);
        }
    };
    auto submit_close = [&](unsigned s) {
        slot &sl = slots[s];
        sl.step = closing;
        if (form == by_install && sl.fd >= 0) ::close(sl.fd);
        struct io_uring_sqe *sqe = sqe_for(s, op_close);
        if (direct(form))
            io_uring_prep_close_direct(sqe, s);
        else
            io_uring_prep_close(sqe, sl.fd);
        sl.fd = -1;
    };
    // The first status is in: a regular file is read, anything else closed.
    auto opened = [&](unsigned s, bool regular, off_t size) {
        slot &sl = slots[s];
        sl.size = size;
        if (regular) {
            submit_read(s);
        } else {
            ++refused;
            submit_close(s);
        }
    };
    // The last read is in: the second status, on the thread or through
    // the ring, where it did not go with that read.
    auto read_all = [&](unsigned s) {
        slot &sl = slots[s];
        if (form == by_fd || form == by_install) {
            struct stat after;
            sl.good = fstat(sl.fd, &after) == 0 && same(sl.st, after);
        } else if (sl.after_linked) {
            sl.good = sl.res[op_after] == 0 && same_statx(sl.sx, sl.sx_after);
        } else {
            sl.step = after_status;
            prep_status(s, &sl.sx_after, op_after);
            return;
        }
        submit_close(s);
    };
    // Every operation of a slot's step is in: its next step.
    auto advance = [&](unsigned s) {
        slot &sl = slots[s];
        switch (sl.step) {
        case opening:
            if (sl.res[op_open] < 0 || (form == by_install && sl.res[op_first] < 0)) {
                note_failed(sl.file, sl.res[op_open] < 0 ? -sl.res[op_open] : -sl.res[op_first]);
                if (sl.res[op_open] >= 0) {
                    submit_close(s);  // the direct descriptor
                    return;
                }
                --in_flight;
                free_slots.push_back(s);
            } else if (form == by_statx) {
                sl.fd = sl.res[op_open];
                sl.step = first_status;
                prep_status(s, &sl.sx, op_first);
            } else if (form == by_path) {
                opened(s, sl.res[op_first] == 0 && S_ISREG(sl.sx.stx_mode), static_cast<off_t>(sl.sx.stx_size));
            } else {
                sl.fd = form == by_fd ? sl.res[op_open] : sl.res[op_first];
                bool regular = fstat(sl.fd, &sl.st) == 0 && S_ISREG(sl.st.st_mode);
                opened(s, regular, sl.st.st_size);
            }
            return;
        case first_status:
            opened(s, sl.res[op_first] == 0 && S_ISREG(sl.sx.stx_mode), static_cast<off_t>(sl.sx.stx_size));
            return;
        case reading: {
            int got = sl.res[op_read];
            if (got == -EAGAIN) {  // O_NONBLOCK and a page not in the cache
                ++again;
                submit_read(s);
            } else if (got < 0 || (got == 0 && sl.at < sl.size)) {
                sl.good = false;
                submit_close(s);
            } else if (got == 0) {
                sl.after_linked = false;  // a size of 0 links none
                read_all(s);
            } else {
                sl.at += got;
                bytes += static_cast<unsigned>(got);
                if (sl.size > 0 && sl.at >= sl.size)
                    read_all(s);
                else
                    submit_read(s);
            }
            return;
        }
        case after_status:
            sl.good = sl.res[op_after] == 0 && same_statx(sl.sx, sl.sx_after);
            submit_close(s);
            return;
        case closing:
            if (!sl.good) ++unread;
            --in_flight;
            free_slots.push_back(s);
            return;
        }
    };
    for (;;) {
        while (!free_slots.empty()) {
            size_t i = next.fetch_add(1);
            if (i >= entries.size()) break;
            unsigned s = free_slots.back();
            free_slots.pop_back();
            slots[s] = slot();
            slots[s].file = i;
            ++in_flight;
            submit_open(s);
        }
        if (in_flight == 0) break;
        io_uring_submit_and_wait(&ring, 1);
        struct io_uring_cqe *cqe;
        unsigned head, seen = 0;
        io_uring_for_each_cqe(&ring, head, cqe) {
            ++seen;
            unsigned long long d = io_uring_cqe_get_data64(cqe);
            unsigned s = static_cast<unsigned>(d >> 3);
            slots[s].res[d & 7] = cqe->res;
            if (--slots[s].pending == 0) advance(s);
        }
        io_uring_cq_advance(&ring, seen);
    }
    io_uring_queue_exit(&ring);
    total += bytes;
}

// Whether the ring can take what the form asks of it here.
bool form_supported() {
    struct io_uring ring;
    if (io_uring_queue_init(4, &ring, 0) < 0) return true;  // refused: checked_ring says so
    struct io_uring_probe *probe = io_uring_get_probe_ring(&ring);
    bool yes = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_OPENAT) &&
               (form != by_install || io_uring_opcode_supported(probe, OP_FIXED_FD_INSTALL)) &&
               (form == by_fd || io_uring_opcode_supported(probe, IORING_OP_STATX));
    if (probe != nullptr) io_uring_free_probe(probe);
    io_uring_queue_exit(&ring);
    return yes;
}
#endif

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr,
                "usage: bench_open_read LIST threads N | LIST uring RINGS DEPTH | LIST checked N |\n"
                "       LIST checked-own N |\n"
                "       LIST checked-uring fd|statx|path|install RINGS DEPTH\n");
        return 2;
    }
    std::ifstream list(argv[1]);
    for (std::string line; std::getline(list, line);) names.push_back(line);
    unsigned n = static_cast<unsigned>(atoi(argv[3]));
    std::vector<std::thread> threads;
    bool checked = false;
    if (strcmp(argv[2], "threads") == 0) {
        for (unsigned k = 1; k < n; ++k) threads.emplace_back(by_threads);
        by_threads();
    } else if (strcmp(argv[2], "checked") == 0) {
        checked = true;
        open_dirs();
        for (unsigned k = 1; k < n; ++k) threads.emplace_back(checked_threads);
        checked_threads();
    } else if (strcmp(argv[2], "checked-own") == 0) {
        checked = true;
        if ((self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0))) < 0) {
            fprintf(stderr, "bench_open_read: no handle on the process: %s\n", strerror(errno));
            return 3;
        }
        for (unsigned k = 0; k < n; ++k) threads.emplace_back(checked_own_table);
        {
            std::unique_lock<std::mutex> hold(start_lock);
            start_cv.wait(hold, [n] { return own_tables == n; });
        }
        open_dirs();
        for (const entry &e : entries) dir_limit = std::max(dir_limit, e.dir + 1);
        {
            std::lock_guard<std::mutex> hold(start_lock);
            dirs_open = true;
        }
        start_cv.notify_all();
#ifdef PROTOSIFT_BENCH_URING
    } else if (strcmp(argv[2], "uring") == 0 && argc > 4) {
        unsigned depth = static_cast<unsigned>(atoi(argv[4]));
        for (unsigned k = 1; k < n; ++k) threads.emplace_back(by_ring, depth);
        by_ring(depth);
    } else if (strcmp(argv[2], "checked-uring") == 0 && argc > 5) {
        const char *forms[] = {"fd", "statx", "path", "install"};
        int f = 0;
        while (f < 4 && strcmp(argv[3], forms[f]) != 0) ++f;
        if (f == 4) {
            fprintf(stderr, "bench_open_read: no such form: %s\n", argv[3]);
            return 2;
        }
        form = static_cast<form_t>(f);
        if (!form_supported()) {
            fprintf(stderr, "bench_open_read: this kernel's io_uring cannot do %s\n", argv[3]);
            return 3;
        }
        checked = true;
        open_dirs();
        n = static_cast<unsigned>(atoi(argv[4]));
        unsigned depth = static_cast<unsigned>(atoi(argv[5]));
        for (unsigned k = 1; k < n; ++k) threads.emplace_back(checked_ring, depth);
        checked_ring(depth);
#endif
    } else {
        fprintf(stderr, "bench_open_read: no such way of reading: %s\n", argv[2]);
        return 2;
    }
    for (std::thread &t : threads) t.join();
    if (checked)
        printf("%zu files, %llu bytes, %zu not opened, %zu not regular, %zu not read whole, %zu reads again\n",
               names.size() - failed.load() - refused.load(), total.load(), failed.load(), refused.load(),
               unread.load(), again.load());
    else
        printf("%zu files, %llu bytes, %zu not opened\n", names.size() - failed.load(), total.load(), failed.load());
    return 0;
}
