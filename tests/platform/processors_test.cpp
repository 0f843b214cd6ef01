// The processors a run may use: the CPU quota of its control groups, read
// from a tree that stands in for /proc and /sys, and the affinity mask of
// the process, narrowed here as `taskset` narrows it, with what the reader
// then starts.
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dos.h"
#include "posix.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;
using Files = std::vector<std::pair<std::string, std::string>>;

void put(const std::string &root, const std::string &name, const std::string &text) {
    fs::path p = fs::path(root) / name;
    fs::create_directories(p.parent_path());
    scratch::write_raw(p.string(), text);
}

struct QuotaCase {
    const char *what;
    Files files;  // under the stand-in root
    unsigned quota;
};

TEST(Processors, CpuQuotaOfTheControlGroups) {
    const std::string v1_self = "2:cpu,cpuacct:/ci/job\n1:name=systemd:/ci/job\n0::/\n";
    const QuotaCase cases[] = {
        {"no control groups at all", {}, 0},
        {"unified, no limit", {{"proc/self/cgroup", "0::/ci/job\n"}, {"sys/fs/cgroup/ci/job/cpu.max", "max 100000\n"}},
         0},
        {"unified, two and a half processors",
         {{"proc/self/cgroup", "0::/ci/job\n"}, {"sys/fs/cgroup/ci/job/cpu.max", "250000 100000\n"}},
         2},
        {"unified, less than one processor is one",
         {{"proc/self/cgroup", "0::/ci/job\n"}, {"sys/fs/cgroup/ci/job/cpu.max", "20000 100000\n"}},
         1},
        {"unified, a parent holds its child to its quota",
         {{"proc/self/cgroup", "0::/ci/job/\n"},
          {"sys/fs/cgroup/ci/job/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/ci/cpu.max", "300000 100000\n"},
          {"sys/fs/cgroup/cpu.max", "800000 100000\n"}},
         3},
        {"unified, a container's own root (its group hidden by a namespace)",
         {{"proc/self/cgroup", "0::/../../outside\n"},
          {"sys/fs/cgroup/outside/cpu.max", "100000 100000\n"},
          {"sys/fs/cgroup/cpu.max", "400000 100000\n"}},
         4},
        {"unified, a group missing below the mount is met on the way up",
         {{"proc/self/cgroup", "0::/docker/abc\n"}, {"sys/fs/cgroup/cpu.max", "200000 100000\n"}},
         2},
        {"version 1, no quota (-1)",
         {{"proc/self/cgroup", v1_self},
          {"sys/fs/cgroup/cpu,cpuacct/ci/job/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/ci/job/cpu.cfs_period_us", "100000\n"}},
         0},
        {"version 1, a quota of three periods",
         {{"proc/self/cgroup", v1_self},
          {"sys/fs/cgroup/cpu,cpuacct/ci/job/cpu.cfs_quota_us", "150000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/ci/job/cpu.cfs_period_us", "50000\n"}},
         3},
        {"version 1 and the unified hierarchy: the tighter",
         {{"proc/self/cgroup", "3:cpu:/a\n0::/a\n"},
          {"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "500000\n"},
          {"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/a/cpu.max", "200000 100000\n"}},
         2},
        {"only the cpu controller's hierarchy counts",
         {{"proc/self/cgroup", "4:cpuacct:/a\n"},
          {"sys/fs/cgroup/cpuacct/a/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/cpuacct/a/cpu.cfs_period_us", "100000\n"}},
         0},
        {"what does not read as a quota is none",
         {{"proc/self/cgroup", "0::/a\n1:cpu:/a\ngarbage\n"},
          {"sys/fs/cgroup/a/cpu.max", "lots 100000\n"},
          {"sys/fs/cgroup/cpu.max", "100000 0\n"},
          {"sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "-5\n"},
          {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "99999999999999999999999\n"},
          {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         0},
    };
    for (const QuotaCase &c : cases) {
        scratch::Dir root("processors_test", scratch::Dir::stay);
        for (const auto &[name, text] : c.files) put(root.path(), name, text);
        EXPECT_EQ(dos::posix::cpu_quota(root.path().c_str()), c.quota) << c.what;
    }
}

TEST(Processors, WorkersBesideTheWalkWithinTheQuota) {
    struct {
        const char *cpu_max;  // null: no quota
        unsigned want, workers;
    } cases[] = {
        {nullptr, 4, 4}, {"max 100000\n", 4, 4},   {"100000 100000\n", 4, 0}, {"200000 100000\n", 4, 1},
        {"300000 100000\n", 4, 2}, {"500000 100000\n", 4, 4}, {"900000 100000\n", 3, 3},
    };
    for (const auto &c : cases) {
        scratch::Dir root("processors_test", scratch::Dir::stay);
        put(root.path(), "proc/self/cgroup", "0::/job\n");
        if (c.cpu_max != nullptr) put(root.path(), "sys/fs/cgroup/job/cpu.max", c.cpu_max);
        EXPECT_EQ(dos::posix::quota_workers(c.want, root.path().c_str()), c.workers)
            << (c.cpu_max ? c.cpu_max : "no quota") << " for " << c.want;
    }
}

// The calling thread's affinity mask, narrowed to its first `n` processors
// for the test's length; false where it does not have that many.
class Narrowed {
public:
    explicit Narrowed(unsigned n) {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t set;
        CPU_ZERO(&set);
        unsigned kept = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && kept < n; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &set);
                ++kept;
            }
        ok_ = kept == n && sched_setaffinity(0, sizeof set, &set) == 0;
    }
    ~Narrowed() { sched_setaffinity(0, sizeof saved_, &saved_); }
    explicit operator bool() const { return ok_; }

private:
    cpu_set_t saved_;
    bool ok_ = false;
};

// The workers a reader starts on its own for a walk of 200 files: it
// starts them only past a walk's first files. `workers` is
// PROTOSIFT_WORKERS (null: unset), and `lister` says whether a lister
// thread would pay beside them.
unsigned workers_for_a_big_walk(const char *workers = nullptr, bool *lister = nullptr) {
    scratch::Dir tmp("processors_test");  // current while the files are taken
    for (int i = 0; i < 200; ++i) scratch::write_raw("f" + std::to_string(i), ";* x\n");
    dos::dir_handle dir = dos::opencwd();
    if (workers != nullptr)
        setenv("PROTOSIFT_WORKERS", workers, 1);
    else
        unsetenv("PROTOSIFT_WORKERS");
    dos::reader_handle r = dos::open_reader();
    int added = 0, taken = 0;
    while (taken < 200) {
        while (added < 200 && dos::reader_add(*r, dir, ("f" + std::to_string(added)).c_str())) ++added;
        char *name;
        FILE *f = dos::reader_next(*r, &name);
        EXPECT_NE(f, nullptr) << name;
        if (f != nullptr) fclose(f);
        ++taken;
    }
    if (lister != nullptr) *lister = dos::reader_lister_pays(*r);
    return dos::reader_workers(*r);
}

// One processor reads on the walk's thread alone; two keep one worker
// busy beside it, as the walk reads ahead itself while it waits.
TEST(Processors, OneProcessorReadsAloneAndTwoKeepAWorkerBesideTheWalk) {
    for (unsigned n : {1u, 2u}) {
        Narrowed narrowed(n);
        if (!narrowed) {
            if (getenv("CI") != nullptr && n == 1) FAIL() << "no processor to narrow the mask to";
            continue;  // a machine of one processor
        }
#ifdef PROTOSIFT_HAVE_SCHED_GETAFFINITY
        EXPECT_EQ(dos::posix::affinity_processors(), n);
        EXPECT_EQ(workers_for_a_big_walk(), n == 1 ? 0u : dos::posix::quota_workers(1)) << n << " processors";
#else
        // A host without the call counts the machine's processors.
        EXPECT_EQ(dos::posix::affinity_processors(), std::thread::hardware_concurrency());
#endif
    }
}

// A lister beside the walk and its workers only where it has a processor
// to itself and four workers outrun a walk that lists; a count from the
// environment keeps it.
TEST(Processors, AListerOnlyBesideFourWorkers) {
    struct {
        unsigned processors;
        const char *workers;  // null: the reader's own count
        bool lister;
    } rows[] = {{1, nullptr, false}, {2, nullptr, false}, {4, nullptr, false}, {6, nullptr, true},
                {1, "2", true},      {2, "2", true},      {2, "1", false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.processors) + " processors, workers " + (row.workers ? row.workers : "unset"));
        Narrowed narrowed(row.processors);
        if (!narrowed) continue;  // a machine of fewer processors
        // The reader's own count where it counts these processors: not
        // under a tighter CPU quota, nor on a host without the affinity
        // call, which counts the machine's.
        if (row.workers == nullptr && (dos::posix::affinity_processors() != row.processors ||
                                       dos::posix::quota_workers(row.processors - 1) < row.processors - 1))
            continue;
        bool lister = !row.lister;
        workers_for_a_big_walk(row.workers, &lister);
        unsetenv("PROTOSIFT_WORKERS");
        EXPECT_EQ(lister, row.lister);
    }
}

TEST(Processors, MoreProcessorsStartWorkers) {
    Narrowed narrowed(3);
    if (!narrowed) GTEST_SKIP() << "fewer than three processors";
    if (dos::posix::quota_workers(2) < 2) GTEST_SKIP() << "a CPU quota below three processors";
    EXPECT_GT(workers_for_a_big_walk(), 0u);
}

// The instruction sets the fast paths choose by, as the C library read
// them at start: the same answer as the compiler's runtime gives.
TEST(Processors, InstructionSetsAsTheCompilersRuntimeSeesThem) {
#if defined(__x86_64__) && defined(__GNUC__)
    const dos::cpu_sets &cpu = dos::cpu();
    EXPECT_EQ(cpu.ssse3, __builtin_cpu_supports("ssse3") != 0);
    EXPECT_EQ(cpu.avx2, __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ(cpu.bmi1, __builtin_cpu_supports("bmi") != 0);
    EXPECT_EQ(cpu.popcnt, __builtin_cpu_supports("popcnt") != 0);
#else
    const dos::cpu_sets &cpu = dos::cpu();
    EXPECT_FALSE(cpu.ssse3 || cpu.avx2 || cpu.bmi1 || cpu.popcnt);
#endif
}

}  // namespace
