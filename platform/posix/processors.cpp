// The processors a run may keep busy: not the machine's count, which a
// container, a CI job or `taskset` narrows by an affinity mask or a CPU
// quota of the process's control group, and which the process does not
// get just by starting that many threads.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "posix.h"

namespace dos {
namespace posix {

namespace {

// The whole of a small file, as the kernel gives it; false where it
// cannot be read.
bool slurp(const std::string &path, std::string &text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// The fields of `line` between `sep`s.
std::vector<std::string_view> split(std::string_view line, char sep) {
    std::vector<std::string_view> fields;
    for (;;) {
        size_t at = line.find(sep);
        fields.push_back(line.substr(0, at));
        if (at == std::string_view::npos) return fields;
        line.remove_prefix(at + 1);
    }
}

bool has_item(std::string_view list, std::string_view item) {
    for (std::string_view s : split(list, ','))
        if (s == item) return true;
    return false;
}

// A whole decimal number, and nothing else but a line end.
bool number(std::string_view s, long long &n) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    if (s.empty() || s.size() > 18) return false;
    bool negative = s.front() == '-';
    if (negative) s.remove_prefix(1);
    if (s.empty()) return false;
    n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (negative) n = -n;
    return true;
}

// Processors a quota of `quota` in each `period` allows: whole ones, at
// least one, since more threads than it allows are only throttled; 0 for
// no quota.
unsigned processors_of(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    long long n = quota / period;
    return n < 1 ? 1u : n > UINT_MAX ? UINT_MAX : static_cast<unsigned>(n);
}

// A control group version 2's cpu.max: "max PERIOD" or "QUOTA PERIOD".
unsigned quota_v2(const std::string &dir) {
    std::string text;
    if (!slurp(dir + "/cpu.max", text)) return 0;
    std::vector<std::string_view> f = split(text, ' ');
    long long quota, period;
    if (f.size() != 2 || !number(f[0], quota) || !number(f[1], period)) return 0;
    return processors_of(quota, period);
}

// Version 1's pair of files; a quota of -1 is none, and then the period
// is not read.
unsigned quota_v1(const std::string &dir) {
    std::string text;
    long long quota, period;
    if (!slurp(dir + "/cpu.cfs_quota_us", text) || !number(text, quota) || quota <= 0) return 0;
    if (!slurp(dir + "/cpu.cfs_period_us", text) || !number(text, period)) return 0;
    return processors_of(quota, period);
}

// The smaller of two quotas, 0 being none.
unsigned tighter(unsigned a, unsigned b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

// The tightest quota on the way from the group's directory under `mount`
// up to `mount` itself: a parent's quota holds its children to it too.
// A group the mount does not show (another namespace's, which the
// container's root then is) is met on the way up.
unsigned quota_from(const std::string &mount, std::string_view group, unsigned (*read)(const std::string &)) {
    std::string below(group);
    if (below.find("/..") != std::string::npos) below.clear();  // never climbs out of the mount
    while (!below.empty() && below.back() == '/') below.pop_back();
    unsigned found = 0;
    for (;;) {
        found = tighter(found, read(mount + below));
        if (below.empty()) return found;
        below.erase(below.rfind('/'));
    }
}

}  // namespace

unsigned cpu_quota(const char *root) {
    // Where systemd, container runtimes and the kernel's documentation
    // mount the groups: the unified hierarchy at /sys/fs/cgroup, version
    // 1's by the names of their controllers below it. Finding them through
    // mountinfo instead would cost every run a long file the kernel makes
    // up as it is read.
    std::string r = root, groups;
    if (!slurp(r + "/proc/self/cgroup", groups)) return 0;
    unsigned found = 0;
    for (std::string_view line : split(groups, '\n')) {
        // "0::PATH" in the unified hierarchy, "N:CONTROLLERS:PATH" in version 1's.
        size_t a = line.find(':'), b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
        std::string_view path = line.substr(b + 1);
        if (path.empty() || path[0] != '/') continue;
        if (id == "0" && controllers.empty())
            found = tighter(found, quota_from(r + "/sys/fs/cgroup", path, quota_v2));
        else if (has_item(controllers, "cpu") && controllers.find('/') == std::string_view::npos)
            found = tighter(found, quota_from(r + "/sys/fs/cgroup/" + std::string(controllers), path, quota_v1));
    }
    return found;
}

unsigned affinity_processors() {
#ifdef PROTOSIFT_HAVE_SCHED_GETAFFINITY
    // A mask as large as the kernel's: a fixed cpu_set_t is refused on a
    // machine of more processors than it holds.
    for (int n = CPU_SETSIZE; n <= (1 << 20); n *= 2) {
        cpu_set_t *set = CPU_ALLOC(n);
        if (set == nullptr) break;
        size_t size = CPU_ALLOC_SIZE(n);
        int got = sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : -errno;
        CPU_FREE(set);
        if (got > 0) return static_cast<unsigned>(got);
        if (got != -EINVAL) break;
    }
#endif
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1u;
}

unsigned quota_workers(unsigned want, const char *root) {
    unsigned quota = cpu_quota(root);
    if (quota == 0 || quota - 1 >= want) return want;
    return quota - 1;  // the walk's own thread keeps one busy
}

}  // namespace posix
}  // namespace dos
