// The floor under the tool's reading: a program that only opens, reads and
// closes the files a list names, and does nothing with their bytes. On N
// threads that share the process's descriptor table as the reader's
// workers do, or through io_uring with direct descriptors (no table), on
// one ring or on one ring per thread, each with a fixed number of files in
// flight. Prints the files and bytes read; time it from outside.
//
// Usage: bench_open_read LIST threads N
//        bench_open_read LIST uring RINGS DEPTH
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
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
#endif

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: bench_open_read LIST threads N | LIST uring RINGS DEPTH\n");
        return 2;
    }
    std::ifstream list(argv[1]);
    for (std::string line; std::getline(list, line);) names.push_back(line);
    unsigned n = static_cast<unsigned>(atoi(argv[3]));
    std::vector<std::thread> threads;
    if (strcmp(argv[2], "threads") == 0) {
        for (unsigned k = 1; k < n; ++k) threads.emplace_back(by_threads);
        by_threads();
#ifdef PROTOSIFT_BENCH_URING
    } else if (strcmp(argv[2], "uring") == 0 && argc > 4) {
        unsigned depth = static_cast<unsigned>(atoi(argv[4]));
        for (unsigned k = 1; k < n; ++k) threads.emplace_back(by_ring, depth);
        by_ring(depth);
#endif
    } else {
        fprintf(stderr, "bench_open_read: no such way of reading: %s\n", argv[2]);
        return 2;
    }
    for (std::thread &t : threads) t.join();
    printf("%zu files, %llu bytes, %zu not opened\n", names.size() - failed.load(), total.load(), failed.load());
    return 0;
}
