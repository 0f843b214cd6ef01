// Directory listings kept between calls. A listing stays valid while the
// directory's change time does; that time has a coarse granularity, so a
// listing is kept only when the directory last changed well before it was
// read: any later change then moves the time on. The time is the change
// time, not the modification time, because no program can set it back.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>

#include "dos.h"
#include "dosform.h"
#include "listing.h"
#include "posix.h"

namespace dos {
namespace {

// The latest first, one for each asker. A walk may list ahead on a thread
// of its own while it lists by name on its own thread: the lock keeps them
// apart. Never destroyed: a run that ends inside its walk (a fatal error)
// may still be listing ahead while the exit runs.
std::vector<std::shared_ptr<listing>> &kept = *new std::vector<std::shared_ptr<listing>>;
std::mutex &kept_lock = *new std::mutex;


bool same_dir(const struct stat &st, const listing &l) {
    struct timespec t = posix::change_time(st);
    return st.st_dev == l.dev && st.st_ino == l.ino && t.tv_sec == l.ctime.tv_sec && t.tv_nsec == l.ctime.tv_nsec;
}

// The directory's own status.
int stat_dir(int dir, struct stat *st) {
    if (dir != AT_FDCWD) return fstat(dir, st);
#ifdef PROTOSIFT_HAVE_AT_EMPTY_PATH
    return fstatat(AT_FDCWD, "", st, AT_EMPTY_PATH);  // needs no search permission
#else
    return ::stat(".", st);
#endif
}

// The directory opened for reading its names; null when it cannot be.
DIR *open_listing(int dir) {
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return d;
}

unsigned char type_of(const struct dirent *e) {
#ifdef PROTOSIFT_HAVE_D_TYPE
    return e->d_type;
#else
    (void)e;
    return DT_UNKNOWN;  // every name gets a look of its own
#endif
}

}  // namespace

time_t listing_settle = 3;

std::pair<const uint32_t *, const uint32_t *> listing::equal_folded(const char *key) {
    // Made under a lock of its own, not by std::call_once: std::bad_alloc
    // thrown through the C library's pthread_once needs its unwinder
    // loaded, which the program, linked with its own, does not have, and
    // loading it takes the memory that just ran out: the run aborted.
    if (!folded_made.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(folding);
        if (!folded_made.load(std::memory_order_relaxed)) {
            spellings.clear();  // what a try cut short by memory left
            upper = pool;
            for (char &c : upper) c = fold(c);
            folded = names;
            std::sort(folded.begin(), folded.end(), [this](uint32_t a, uint32_t b) {
                int c = strcmp(upper.data() + a, upper.data() + b);
                return c != 0 ? c < 0 : strcmp(name(a), name(b)) < 0;
            });
            for (uint32_t i = 0, j; i < folded.size(); i = j) {
                std::string_view name(upper.data() + folded[i]);
                for (j = i + 1; j < folded.size() && name == upper.data() + folded[j]; ++j) {
                }
                spellings.emplace(name, std::make_pair(i, j));
            }
            folded_made.store(true, std::memory_order_release);
        }
    }
    char up[NAME_MAX + 1];
    size_t n = strlen(key);
    if (n > NAME_MAX) return {nullptr, nullptr};  // longer than any name
    for (size_t i = 0; i < n; ++i) up[i] = fold(key[i]);
    auto found = spellings.find(std::string_view(up, n));
    if (found == spellings.end()) return {nullptr, nullptr};
    return {folded.data() + found->second.first, folded.data() + found->second.second};
}

std::shared_ptr<listing> list_dir(int dir, asker who) {
    struct stat st;
    {
        std::lock_guard<std::mutex> lock(kept_lock);
        if (!kept.empty() && stat_dir(dir, &st) == 0)
            for (size_t i = 0; i < kept.size(); ++i)
                if (same_dir(st, *kept[i])) {
                    std::rotate(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(i),
                                kept.begin() + static_cast<ptrdiff_t>(i) + 1);
                    return kept.front();
                }
    }

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    posix::close_waiting();
    // Closed however the listing ends, running out of memory included.
    std::unique_ptr<DIR, int (*)(DIR *)> d(injected_failure("opendir") ? nullptr : open_listing(dir), closedir);
    if (d == nullptr || fstat(dirfd(d.get()), &st) != 0) {
        if (errno == ENOMEM) throw std::bad_alloc();  // ends the run as anywhere else
        return nullptr;  // errno tells the caller why
    }
    // The listing read now replaces the one kept of this directory and the
    // one kept for the same asker, before it takes memory of its own.
    {
        std::lock_guard<std::mutex> lock(kept_lock);
        kept.erase(std::remove_if(kept.begin(), kept.end(),
                                  [&](const std::shared_ptr<listing> &k) {
                                      return (k->dev == st.st_dev && k->ino == st.st_ino) || k->who == who;
                                  }),
                   kept.end());
    }

    if (injected("alloc")) throw std::bad_alloc();
    auto l = std::make_shared<listing>();
    l->dev = st.st_dev;
    l->ino = st.st_ino;
    l->ctime = posix::change_time(st);
    l->who = who;
    // Room for the names at once, as much as the directory's size, which on
    // most file systems is about what its names take: the pool never grows
    // by copying itself, and what it does not use is never touched.
    l->pool.reserve(static_cast<size_t>(std::min<off_t>(st.st_size, 1 << 24)));
    for (;;) {
        if (int err = injected("readdir")) {
            l->error = err;
            break;
        }
        errno = 0;
        struct dirent *e = readdir(d.get());
        if (e == nullptr) {
            l->error = errno;  // 0 at the end
            break;
        }
        const char *name = e->d_name;
        if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))) continue;
        // The names are found by 32-bit offsets: a listing past them is
        // one an error cut short, never one whose offsets wrap.
        size_t len = strlen(name);
        if (l->pool.size() + len + 2 > UINT32_MAX) {
            l->error = EOVERFLOW;
            break;
        }
        l->pool.push_back(static_cast<char>(type_of(e)));
        l->names.push_back(static_cast<uint32_t>(l->pool.size()));
        l->pool.append(name, len + 1);
    }
    d.reset();

#if defined(PROTOSIFT_HAVE_ST_CTIM) || defined(PROTOSIFT_HAVE_ST_CTIMESPEC)
    time_t settle = listing_settle;
#else
    // Whole seconds: a listing of a directory changed within the last tick
    // could hide a change made in the same second, whatever the setting.
    time_t settle = listing_settle < 1 ? 1 : listing_settle;
#endif
    if (l->error == 0 && l->ctime.tv_sec < now.tv_sec - settle) {
        std::lock_guard<std::mutex> lock(kept_lock);
        kept.insert(kept.begin(), l);
    }
    return l;
}

}  // namespace dos
