// Reading ahead on worker threads changes nothing a run gives: the same
// bytes, messages, order and status as a walk that reads one file after
// another (PROTOSIFT_WORKERS=1), whatever the sources hold at a worker's
// share and whatever changes under the workers.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "cli.h"
#include "dos.h"
#include "driver.h"
#include "fixture.h"
#include "scratch.h"
#include "seamed.h"

namespace {

using cli::Files;
using cli::Options;
using cli::Result;
using cli::Sandbox;
using Args = std::vector<std::string>;
using fixture::kBanner;
using fixture::progress;
using fixture::quiet_file;

constexpr size_t kShare = dos::READ_SHARE;

// A run's whole outcome; the time stamp of a named header is left out.
struct Outcome {
    int status;
    std::string out, err, header;
    bool operator==(const Outcome &o) const {
        return status == o.status && out == o.out && err == o.err && header == o.header;
    }
};

std::string unstamped(std::string header) {
    size_t at = header.find("/* PRotoSift 1.00 ");
    if (at != std::string::npos) header.erase(at, header.find(" */", at) + 3 - at);
    return header;
}

Outcome run(const Sandbox &box, const std::string &workers, const Args &args) {
    Options o;
    o.env = {"PROTOSIFT_WORKERS=" + workers};
    Result r = box.run(args, o);
    return {r.status, r.out, r.err, box.exists("out.h") ? unstamped(box.read("out.h")) : ""};
}

void PrintTo(const Outcome &o, std::ostream *os) {
    *os << "status " << o.status << "\n--- out\n" << o.out << "--- err\n" << o.err << "--- header\n" << o.header;
}

// `n` bytes of C that hold no marker line, ending with a line end. LF
// alone: the share is counted in the bytes as filtered.
std::string filler(size_t n) {
    std::string text;
    while (text.size() < n) text += "int x;  /* filler */\n";
    text.resize(n);
    if (n > 0) text[n - 1] = '\n';
    return text;
}

// `line` placed so that its byte `at` is the first past a worker's share.
std::string across(const std::string &line, size_t at) { return filler(kShare - at) + line; }

// Sources around a worker's share: below, at and above it, with the bytes
// that a scan must carry across the share's end there.
Files boundary_sources() {
    return {
        {"b/below.c", filler(kShare - 40) + ";*int below(void);\r\n"},
        {"b/at.c", across(";*int at(void); /* the share's last byte */\n", 44)},
        {"b/nl.c", filler(kShare) + ";*int next_share(void);\n"},  // the next share opens a line
        {"b/semi.c", across(";*int split_marker(void);\n", 1)},  // ';' the share's last byte
        {"b/star.c", across("x;*int not_a_marker(void);\n;*int star(void);\n", 2)},
        {"b/cr.c", across(";*int cr(void);\r\n;*int cr2(void);\n", 16)},  // CR LF across it
        {"b/ctrlz.c", across(";*int before_z(void);\n\x1a;*int gone(void);\n", 22)},
        {"b/long.c", across(";*int long_line(void);\n", 8)},
        {"b/twice.c", filler(2 * kShare + 3) + ";*int twice(void)"},  // no line end at the very end
    };
}

Files tree() {
    Files files = boundary_sources();
    for (int i = 100; i < 200; ++i) {
        std::string n = std::to_string(i);
        files.push_back({"a/f" + n + ".c", "/* " + n + " */\r\n;*int f" + n + "(void);\r\nint f" + n + "(void) {}\r\n"});
    }
    files.push_back({"c/bom.c", "\xef\xbb\xbf;*int bom(void);\n"});
    files.push_back({"c/utf16.c", std::string("\xff\xfe;\0*\0", 6)});
    files.push_back({"c/last.c", ";*int last(void);"});
    files.push_back({"c/empty.c", ""});
    files.push_back({"out.h", "old header\r\n"});
    return files;
}

// Patterns that give files, messages and nothing, one after another.
const Args kPatterns = {"a/*.c", "missing/*.c", "a/none*.x", "b/*.c", "a/f150.c", "B/*.C", "c/*.c", "a/*.c"};

TEST(ReadAhead, SameBytesMessagesAndOrderWithOneWorkerOrMany) {
    Sandbox box(tree());
    const std::vector<Args> modes = {{"-q", "-fout.h"}, {"-q"}, {"-fout.h"}, {"-aq", "-fout.h"}, {}};
    for (const Args &mode : modes) {
        Args args = mode;
        args.insert(args.end(), kPatterns.begin(), kPatterns.end());
        SCOPED_TRACE(mode.empty() ? "(no switch)" : mode[0] + (mode.size() > 1 ? " " + mode[1] : ""));
        box.write("out.h", "old header\r\n");
        Outcome one = run(box, "1", args);
        // The run fails (a UTF-16 source), and says so in its order.
        EXPECT_EQ(one.status, 1);
        EXPECT_EQ(one.err,
                  "Can't change to directory MISSING\nNo Such Files a/none*.x.\nCan't read utf16.c: UTF-16 text.\n");
        for (const char *workers : {"2", "4", "8"}) {
            SCOPED_TRACE(std::string("workers ") + workers);
            box.write("out.h", "old header\r\n");
            EXPECT_EQ(run(box, workers, args), one);
        }
    }
}

// The prototypes themselves, as one worker reads them: every share's end
// carried over, none lost.
TEST(ReadAhead, SourcesAroundAWorkersShare) {
    Sandbox box(boundary_sources());
    Outcome many = run(box, "4", {"-q", "-fout.h", "b/*.c"});
    EXPECT_EQ(many.status, 0);
    EXPECT_EQ(many.err, "");
    EXPECT_EQ(many.header, quiet_file("  int at(void); /* the share's last byte */\n"
                                      "  int below(void);\n"
                                      "  int cr(void);\n  int cr2(void);\n"
                                      "  int before_z(void);\n"
                                      "  int long_line(void);\n"
                                      "  int next_share(void);\n"
                                      "  int split_marker(void);\n"
                                      "  int star(void);\n"
                                      "  int twice(void)\n"));
    EXPECT_EQ(run(box, "1", {"-q", "-fout.h", "b/*.c"}), many);
}

// At the first read of the run, long before any worker can have reached
// them, two sources listed as regular files become a FIFO and a link to a
// device. Each is refused when its turn comes, in order, without a wait.
std::string swapped_dir;  // the sources' directory, by its full name: the walk may be in it

int swap_once(const char *call) {
    static std::atomic<bool> done{false};
    if (strcmp(call, "read") == 0 && !done.exchange(true)) {
        std::string fifo = swapped_dir + "/f190.c", link = swapped_dir + "/f191.c";
        if (unlink(fifo.c_str()) != 0 || mkfifo(fifo.c_str(), 0644) != 0) abort();
        if (unlink(link.c_str()) != 0 || symlink("/dev/null", link.c_str()) != 0) abort();
    }
    return 0;
}

TEST(ReadAhead, AFifoOrADeviceSwappedInAfterTheListingIsRefused) {
    std::string out = kBanner;
    Files files;
    for (int i = 100; i < 200; ++i) {
        std::string n = std::to_string(i);
        files.push_back({"a/f" + n + ".c", ";*int f" + n + "(void);\n"});
        out += progress("f" + n + ".c");
        if (i != 190 && i != 191) out += "  int f" + n + "(void);\n";
    }
    for (const char *workers : {"1", "4"}) {
        SCOPED_TRACE(std::string("workers ") + workers);
        Sandbox box(files);
        swapped_dir = box.path() + "/a";
        capture::Child r = run_seamed(box, swap_once, {"-q", "a/*.c"}, workers);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, "Can't open f190.c.\nCan't open f191.c.\n");
    }
}

// Workers that find no descriptor free hand their files back, and the
// walk reads on alone: every source is read all the same.
TEST(ReadAhead, WorkersShortOfDescriptors) {
    if (getenv("PROTOSIFT_TEST_WRAPPER") != nullptr) GTEST_SKIP() << "the checker owns the descriptor limit";
    if (scratch::sanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
    Files files;
    std::string body;
    for (int i = 100; i < 400; ++i) {
        std::string n = std::to_string(i);
        files.push_back({"f" + n + ".c", ";*int f" + n + "(void);\n"});
        body += "  int f" + n + "(void);\n";
    }
    Sandbox box(files);
    Options sh;
    sh.binary = "/bin/bash";  // dash redirects single-digit descriptors only
    sh.argv0 = "bash";
    sh.env = {"PROTOSIFT_WORKERS=4"};
    // Under a limit of 256, which lets the workers start, all but the few
    // descriptors from `free_from` on are taken.
    for (int free_from : {246, 250}) {
        SCOPED_TRACE("descriptors free from " + std::to_string(free_from));
        std::string script = "ulimit -n 256 && fd=3; while [ $fd -lt " + std::to_string(free_from) +
                             " ]; do eval \"exec $fd</dev/null\"; fd=$((fd + 1)); done; exec \"$0\" \"$@\"";
        Result r = box.run({"-c", script, PROTOSIFT_BINARY, "-q", "-fout.h", "*.c"}, sh);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.read("out.h"), quiet_file(body));
    }
}

// A run with few descriptors free reads as one worker does: the patterns
// resolved ahead, each holding a handle on its directory, give them back
// once the walk's own open finds none free; so do the files asked for
// ahead of the pattern the walk is at, and that pattern's own handle once
// the walk is in its directory. Down to six free descriptors, where one
// worker still reads every file.
TEST(ReadAhead, PatternsResolvedAheadGiveTheirHandlesBack) {
    if (getenv("PROTOSIFT_TEST_WRAPPER") != nullptr) GTEST_SKIP() << "the checker owns the descriptor limit";
    if (scratch::sanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
    Files files;
    Args mixed, names;
    for (int i = 0; i < 40; ++i) {
        std::string n = std::to_string(i);
        for (int j = 0; j < 3; ++j)
            files.push_back({"d" + n + "/x" + std::to_string(j) + ".c",
                             ";*int d" + n + "_" + std::to_string(j) + "(void);\n"});
        files.push_back({"s/s" + n + ".c", ";*int s" + n + "(void);\n"});
        mixed.push_back("d" + n + "/*.c");
        mixed.push_back("s/s" + n + ".c");
        for (int j = 0; j < 3; ++j) names.push_back("d" + n + "/x" + std::to_string(j) + ".c");
    }
    Args exact = {"--"};
    exact.insert(exact.end(), names.begin(), names.end());
    const struct {
        const char *what;
        const Args &patterns;
    } shapes[] = {
        {"a pattern per directory, and names", mixed},
        {"every file named", names},
        {"every file taken as it stands", exact},
    };
    Sandbox box(files);
    Options sh;
    sh.binary = "/bin/bash";  // dash redirects single-digit descriptors only
    sh.argv0 = "bash";
    for (const auto &shape : shapes) {
        for (int free_from : {244, 246, 248, 250}) {
            std::string script = "ulimit -n 256 && fd=3; while [ $fd -lt " + std::to_string(free_from) +
                                 " ]; do eval \"exec $fd</dev/null\"; fd=$((fd + 1)); done; " +
                                 "exec timeout 20 \"$0\" \"$@\"";
            Args args = {"-c", script, PROTOSIFT_BINARY, "-q", "-fout.h"};
            args.insert(args.end(), shape.patterns.begin(), shape.patterns.end());
            Outcome one;
            for (const char *workers : {"1", "2", "4", "8"}) {
                SCOPED_TRACE(std::string(shape.what) + ", descriptors free from " + std::to_string(free_from) +
                             ", workers " + workers);
                unlink((box.path() + "/out.h").c_str());
                sh.env = {std::string("PROTOSIFT_WORKERS=") + workers};
                Result r = box.run(args, sh);
                Outcome o = {r.status, r.out, r.err, box.exists("out.h") ? unstamped(box.read("out.h")) : ""};
                if (*workers == '1') {
                    one = o;
                    ASSERT_EQ(one.status, 0) << one.err;
                    ASSERT_EQ(one.err, "");
                } else {
                    EXPECT_EQ(o, one);
                }
            }
        }
    }
}

}  // namespace

// A source rewritten in place, at the same size, between the read of its
// first share and the read of the rest: what was read is half the old text
// and half the new, so the run fails as for any read error, one worker or
// many.
std::string torn_path;  // by its full name: the walk may be in its directory

int rewrite_after_first_read(const char *call) {
    static std::atomic<int> reads{0};
    if (strcmp(call, "read") == 0 && reads.fetch_add(1) == 1) {
        int fd = open(torn_path.c_str(), O_WRONLY);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) abort();
        // In a second of its own: a host may keep change times in whole
        // seconds.
        while (time(nullptr) <= st.st_ctime) usleep(10000);
        std::string fresh(static_cast<size_t>(st.st_size), '\n');
        if (pwrite(fd, fresh.data(), fresh.size(), 0) != static_cast<ssize_t>(fresh.size())) abort();
        close(fd);
    }
    return 0;
}

TEST(ReadAhead, ASourceRewrittenWhileReadFailsTheRun) {
    const std::string old_text = filler(kShare) + ";*int old(void);\n" + filler(kShare);
    for (const char *workers : {"1", "4"}) {
        SCOPED_TRACE(std::string("workers ") + workers);
        Sandbox box({{"torn.c", old_text}});
        torn_path = box.path() + "/torn.c";
        capture::Child r = run_seamed(box, rewrite_after_first_read, {"-q", "-fout.h", "torn.c"}, workers);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Can't read torn.c.\n");
        EXPECT_FALSE(box.exists("out.h"));
    }
}

// ---- Under stress -----------------------------------------------------------

// Sources that fill a worker's arena (a share of marker lines each, which
// the workers keep), sources several shares long, and many small ones, in
// directories of their own so that the lister resolves ahead.
Files stress_tree() {
    Files files;
    std::string markers;
    while (markers.size() < 120 * 1024) markers += ";*int marked_" + std::to_string(markers.size()) + "(void);\n";
    for (int i = 0; i < 8; ++i) files.push_back({"m/m" + std::to_string(i) + ".c", markers});
    for (int i = 0; i < 4; ++i)
        files.push_back({"l/l" + std::to_string(i) + ".c",
                         filler(2 * kShare + 1000 * i) + ";*int long" + std::to_string(i) + "(void);\n"});
    for (int i = 100; i < 260; ++i) {
        std::string n = std::to_string(i);
        files.push_back({"s/s" + n + ".c", ";*int s" + n + "(void);\n"});
    }
    return files;
}

const Args kStressPatterns = {"m/*.c", "s/s1*.c", "l/*.c", "m/m3.c", "s/s2*.c", "m/*.c", "l/l2.c", "s/*.c"};

// The stress tree's small files named one by one, four times over, in
// another case now and then, a marked file and a missing name between
// every ten: hundreds of plans that hold nothing of their own between
// plans that hold a handle of their own, and messages among them.
Args stress_names() {
    Args names;
    for (int round = 0; round < 4; ++round)
        for (int i = 100; i < 260; ++i) {
            names.push_back((i % 7 == 0 ? "S/S" : "s/s") + std::to_string(i) + ".c");
            if (i % 10 == round) {
                names.push_back("m/m" + std::to_string(i % 8) + ".c");
                names.push_back("s/none" + std::to_string(i) + ".c");
            }
        }
    return names;
}

// The stress table: the tree read under a descriptor squeeze, an
// address-space limit and into a FIFO that is read slowly, by 1, 2, 4 and
// 8 workers, each run bounded in time and its header the same, byte for
// byte, as one worker gives it with room to spare.
// A condition, then the tool and its arguments; "descriptors" leaves the
// descriptors from `free` on free.
const char kSqueeze[] = R"(cond=$1; tool=$2; shift 2
squeeze() { ulimit -n 256 && fd=3; while [ $fd -lt $1 ]; do eval "exec $fd</dev/null"; fd=$((fd + 1)); done; }
# A reader of the destination that takes a pipe's worth at a time, and pauses between.
slowly() {
    rm -f out.h pipe.h && mkfifo pipe.h || exit 125
    while :; do
        n=$(dd bs=65536 count=1 status=none | tee -a out.h | wc -c)
        [ "$n" -eq 0 ] && break
        sleep 0.002
    done < pipe.h &
}
case $cond in
descriptors) squeeze 236 && exec "$tool" -fout.h "$@" ;;
memory) ulimit -v 30000 && exec "$tool" -fout.h "$@" ;;
fifo) slowly; timeout 20 "$tool" -fpipe.h "$@"; status=$?; wait; rm -f pipe.h; exit $status ;;
descriptors-fifo)
    slowly; (squeeze 248 && exec timeout 20 "$tool" -fpipe.h "$@"); status=$?; wait; rm -f pipe.h; exit $status ;;
esac)";

// The outcome of a run under `cond`, from outside.
Outcome squeezed(const Sandbox &box, const char *cond, const char *workers, const Args &patterns) {
    unlink((box.path() + "/out.h").c_str());
    Options sh;
    sh.binary = "/bin/bash";
    sh.argv0 = "bash";
    sh.env = {std::string("PROTOSIFT_WORKERS") + (*workers != '\0' ? std::string("=") + workers : "")};
    Args args = {"-c", kSqueeze, "squeeze", cond, PROTOSIFT_BINARY};
    args.insert(args.end(), patterns.begin(), patterns.end());
    Result r = box.run(args, sh);
    return {r.status, r.out, r.err, box.exists("out.h") ? unstamped(box.read("out.h")) : ""};
}

TEST(ReadAhead, StressTable) {
    Sandbox box(stress_tree());
    Args patterns = {"-q"};
    patterns.insert(patterns.end(), kStressPatterns.begin(), kStressPatterns.end());
    Args plain = patterns;
    plain.insert(plain.begin(), "-fout.h");
    const Outcome one = run(box, "1", plain);
    ASSERT_EQ(one.status, 0) << one.out << one.err;
    bool checked = getenv("PROTOSIFT_TEST_WRAPPER") != nullptr;
    for (const char *cond : {"descriptors", "memory", "fifo"}) {
        // The sanitizers' runtimes need descriptors and address space of their own.
        if (strcmp(cond, "fifo") != 0 && (scratch::sanitized || checked)) continue;
        for (const char *workers : {"1", "2", "4", "8"}) {
            SCOPED_TRACE(std::string(cond) + ", workers " + workers);
            EXPECT_EQ(squeezed(box, cond, workers, patterns), one);
        }
    }
}

// Workers that fill their arenas while the walk waits on a slow
// destination, and then run short of descriptors: the walk, reading on
// alone, waits for no worker that waits for it.
TEST(ReadAhead, WorkersShortOfDescriptorsAndOfRoom) {
    if (getenv("PROTOSIFT_TEST_WRAPPER") != nullptr) GTEST_SKIP() << "the checker owns the descriptor limit";
    if (scratch::sanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
    std::string markers, body;
    while (markers.size() < 120 * 1024) markers += ";*int marked_" + std::to_string(markers.size()) + "(void);\n";
    Files files;
    for (int i = 100; i < 200; ++i) files.push_back({"f" + std::to_string(i) + ".c", markers});
    Sandbox box(files);
    const Args patterns = {"-q", "*.c"};
    const Outcome one = run(box, "1", {"-q", "-fout.h", "*.c"});
    ASSERT_EQ(one.status, 0);
    for (const char *workers : {"4", "", "4", ""}) {  // "": as many as the machine gives
        SCOPED_TRACE(std::string("workers ") + (*workers ? workers : "(default)"));
        EXPECT_EQ(squeezed(box, "descriptors-fifo", workers, patterns), one);
    }
}

// Pauses a thread of the reader now and then at the steps where another
// may come between, from a generator of its own seeded from the run's seed.
std::atomic<unsigned> seam_seed{0}, seam_threads{0};

int pause_at_random(const char *call) {
    if (strcmp(call, "walk") != 0 && strcmp(call, "worker") != 0 && strcmp(call, "lister") != 0) return 0;
    thread_local std::minstd_rand rng(seam_seed.load() * 131 + seam_threads.fetch_add(1));
    unsigned roll = static_cast<unsigned>(rng() % 16);
    if (roll == 0)
        usleep(static_cast<useconds_t>(rng() % 2000));
    else if (roll < 4)
        sched_yield();
    return 0;
}

// Under a limit of 256 descriptors, which lets the workers start, all but
// those from `free_from` on are taken: the workers run short, the walk not.
void squeeze_descriptors(int free_from) {
    struct rlimit lim = {256, 256};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(125);
    for (int fd = 3; fd < free_from; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDONLY) < 0) _exit(125);
}

// Narrows the calling thread's affinity mask to its first `n` processors:
// false where it has fewer.
bool narrow_to(unsigned n) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    unsigned kept = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set) && ++kept > n) CPU_CLR(c, &set);
    return kept >= n && sched_setaffinity(0, sizeof set, &set) == 0;
}

// A run in a child, the seam set, bounded in time: one that hangs is
// killed and shows as a status of -1. Workers "" are as many as the
// processors give, on the first `processors` of them where not 0.
Outcome run_bounded(const Sandbox &box, dos::fault_hook hook, const char *workers, int free_from, const Args &args,
                    unsigned processors = 0) {
    std::vector<std::string> argv = {PROTOSIFT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    capture::Child r = capture::run([&] {
        if (chdir(box.path().c_str()) != 0) _exit(126);
        if (*workers != '\0')
            setenv("PROTOSIFT_WORKERS", workers, 1);
        else
            unsetenv("PROTOSIFT_WORKERS");
        if (processors > 0 && !narrow_to(processors)) _exit(125);
        if (free_from > 0) squeeze_descriptors(free_from);
        dos::inject_fault = hook;
        alarm(30);
        std::vector<char *> v;
        for (std::string &a : argv) v.push_back(a.data());
        v.push_back(nullptr);
        exit(protosift_main(static_cast<int>(argv.size()), v.data()));
    });
    Outcome o = {r.status, r.out, r.err, box.exists("out.h") ? unstamped(box.read("out.h")) : ""};
    if (box.exists("out.h")) unlink((box.path() + "/out.h").c_str());
    return o;
}

TEST(ReadAhead, PausedAtRandomNeverHangsNorChangesAByte) {
    Sandbox box(stress_tree());
    Args args = {"-q", "-fout.h"};
    args.insert(args.end(), kStressPatterns.begin(), kStressPatterns.end());
    const Outcome one = run_bounded(box, nullptr, "1", 0, args);
    ASSERT_EQ(one.status, 0) << one.out << one.err;
    // Every third seed names the files one by one instead.
    Args named = {"-q", "-fout.h"};
    const Args names = stress_names();
    named.insert(named.end(), names.begin(), names.end());
    const Outcome one_named = run_bounded(box, nullptr, "1", 0, named);
    ASSERT_EQ(one_named.status, 0) << one_named.err;
    ASSERT_NE(one_named.err.find("No Such Files s/none100.c.\n"), std::string::npos) << one_named.err;
    // "": one worker beside the walk, as two processors give.
    const char *counts[] = {"2", "4", "8", ""};
    for (unsigned seed = 0; seed < 300; ++seed) {
        bool by_name = seed % 3 == 2;
        // Short of descriptors half the time, where the sanitizers leave
        // the run any to spare: by twenty, or down to what one worker needs;
        // every worker count both ways.
        const int squeezes[] = {236, 246, 249};
        int free_from = seed / 4 % 2 == 1 && !scratch::sanitized && getenv("PROTOSIFT_TEST_WRAPPER") == nullptr
                            ? squeezes[seed / 8 % 3]
                            : 0;
        const char *workers = counts[seed % 4];
        SCOPED_TRACE("seed " + std::to_string(seed) + ", workers " + (*workers ? workers : "of two processors") +
                     (free_from > 0 ? ", short of descriptors" : "") + (by_name ? ", names one by one" : ""));
        seam_seed = seed;
        Outcome o = run_bounded(box, pause_at_random, workers, free_from, by_name ? named : args, *workers ? 0 : 2);
        if (o.status == 125 && *workers == '\0') continue;  // one processor to run on
        ASSERT_EQ(o, by_name ? one_named : one);
    }
}

// A worker that stalls now and then on the file it has claimed, so that
// the walk, which needs that file next, reads ahead itself until its own
// arena is full (the stress tree's marked files fill it in two) and then
// waits.
int worker_stalls(const char *call) {
    thread_local unsigned calls = 0;
    if (strcmp(call, "worker") == 0 && ++calls % 5 == 0) usleep(3000);
    return 0;
}

TEST(ReadAhead, TheWalkReadsAheadWhileAWorkerHoldsItsFile) {
    Sandbox box(stress_tree());
    Args args = {"-q", "-fout.h"};
    args.insert(args.end(), kStressPatterns.begin(), kStressPatterns.end());
    const Outcome one = run_bounded(box, nullptr, "1", 0, args);
    ASSERT_EQ(one.status, 0) << one.out << one.err;
    bool spare = !scratch::sanitized && getenv("PROTOSIFT_TEST_WRAPPER") == nullptr;
    struct {
        const char *workers;
        unsigned processors;
        int free_from;
    } rows[] = {{"", 2, 0}, {"2", 0, 0}, {"4", 0, 0}, {"", 2, spare ? 236 : 0}, {"2", 0, spare ? 236 : 0}};
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string("workers ") + (*row.workers ? row.workers : "of two processors") +
                     (row.free_from > 0 ? ", short of descriptors" : ""));
        Outcome o = run_bounded(box, worker_stalls, row.workers, row.free_from, args, row.processors);
        if (o.status == 125 && row.processors > 0) continue;  // one processor to run on
        EXPECT_EQ(o, one);
    }
}

// The lister runs out of memory part of the way, for a moment: the walk
// resolves the rest itself, and the plans the lister made are done with
// none to tell. A run that names every file twice, one by one.
std::atomic<int> lister_steps{0};
int starved_at = 0;

int lister_starves(const char *call) {
    if (strcmp(call, "lister") == 0 && lister_steps.fetch_add(1) + 1 == starved_at) return ENOMEM;
    return 0;
}

TEST(ReadAhead, AListerOutOfMemoryLeavesTheRestToTheWalk) {
    Files files;
    Args args = {"-q", "-fout.h"};
    for (int i = 100; i < 400; ++i) files.push_back({"d/f" + std::to_string(i) + ".c", ";*int f" + std::to_string(i) + "(void);\n"});
    for (int round = 0; round < 2; ++round)
        for (int i = 100; i < 400; ++i) args.push_back("d/f" + std::to_string(i) + ".c");
    Sandbox box(files);
    const Outcome one = run_bounded(box, nullptr, "1", 0, args);
    ASSERT_EQ(one.status, 0);
    for (int at : {1, 2, 10, 63, 64, 65, 200, 599}) {
        SCOPED_TRACE("the lister starved at its step " + std::to_string(at));
        starved_at = at;
        lister_steps = 0;
        EXPECT_EQ(run_bounded(box, lister_starves, "4", 0, args), one);
    }
}

// Many plans ahead when descriptors run short: a pattern per directory,
// every file named, names taken as they stand, and all of them mixed with
// names in the start directory. The walk gives back what it holds ahead
// (the plans past its own resolved again by name, its own plan's files
// opened from where it is) and the run is the one of a walk that reads one
// file after another, squeezed alike.
TEST(ReadAhead, ShortOfDescriptorsAcrossManyPlans) {
    if (getenv("PROTOSIFT_TEST_WRAPPER") != nullptr) GTEST_SKIP() << "the checker owns the descriptor limit";
    if (scratch::sanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
    std::string large;
    for (size_t n = 0; large.size() < 3 * kShare + 77; ++n)
        large += (n % 3 == 0 ? ";*int large_" : "int fill_") + std::to_string(n) + "(void);\n";
    Files files;
    Args per_dir, named, mixed = {"top0.c"};
    for (int i = 10; i < 50; ++i) {
        const std::string d = "d" + std::to_string(i);
        per_dir.push_back(d + "/*.c");
        for (int j = 0; j < 5; ++j) {
            const std::string f = d + "/f" + std::to_string(j) + ".c";
            files.push_back({f, j == 2 && i % 4 == 0 ? large : ";*int f" + std::to_string(i * 10 + j) + "(void);\n"});
            named.push_back(f);
        }
        mixed.push_back("top" + std::to_string(i % 5) + ".c");
        mixed.push_back(i % 2 ? d + "/*.c" : d + "/f" + std::to_string(i % 5) + ".c");
        if (i % 7 == 0) mixed.push_back("gone" + std::to_string(i) + "/*.c");
    }
    for (int j = 0; j < 5; ++j) files.push_back({"top" + std::to_string(j) + ".c", ";*int top" + std::to_string(j) + "(void);\n"});
    Args as_they_stand = {"*.c"};
    as_they_stand.insert(as_they_stand.end(), per_dir.begin(), per_dir.begin() + 20);
    as_they_stand.push_back("--");
    as_they_stand.insert(as_they_stand.end(), named.begin(), named.end());
    Sandbox box(files);
    const struct {
        const char *name;
        const Args &patterns;
    } shapes[] = {{"a pattern per directory", per_dir}, {"every file named", named},
                  {"names as they stand", as_they_stand}, {"mixed", mixed}};
    for (const auto &shape : shapes) {
        Args args = {"-q", "-fout.h"};
        args.insert(args.end(), shape.patterns.begin(), shape.patterns.end());
        for (int free_from : {244, 248, 250}) {
            const Outcome one = run_bounded(box, nullptr, "1", free_from, args);
            ASSERT_EQ(one.status, 0) << shape.name << ", descriptors from " << free_from << " free: " << one.err;
            // Four workers that stall now and then, so that the walk reads
            // ahead itself; and one worker beside the walk on two processors.
            for (const char *workers : {"4", ""}) {
                SCOPED_TRACE(std::string(shape.name) + ", descriptors from " + std::to_string(free_from) +
                             " free, workers " + (*workers ? workers : "of two processors"));
                Outcome o = run_bounded(box, worker_stalls, workers, free_from, args, *workers ? 0 : 2);
                if (o.status == 125 && *workers == '\0') continue;  // one processor to run on
                EXPECT_EQ(o, one);
            }
        }
    }
}

// Directories named in another case than stored, looked up without regard
// to case while the workers hold most descriptors: a lookup that could not
// read the directory it looks in is no missing directory, and the run is
// one worker's.
TEST(ReadAhead, DirectoriesInAnotherCaseShortOfDescriptors) {
    if (getenv("PROTOSIFT_TEST_WRAPPER") != nullptr) GTEST_SKIP() << "the checker owns the descriptor limit";
    if (scratch::sanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
    Files files;
    Args args = {"-q", "-fout.h"};
    for (int i = 10; i < 90; ++i) {
        const std::string n = std::to_string(i);
        for (int j = 0; j < 6; ++j)
            files.push_back({"d" + n + "/f" + std::to_string(j) + ".c", ";*int f" + n + std::to_string(j) + "(void);\n"});
        args.push_back("D" + n + "/*.C");
    }
    Sandbox box(files);
    for (int free_from : {244, 248, 250}) {
        const Outcome one = run_bounded(box, nullptr, "1", free_from, args);
        ASSERT_EQ(one.status, 0) << "descriptors from " << free_from << " free: " << one.err;
        for (const char *workers : {"4", "8"}) {
            SCOPED_TRACE("descriptors from " + std::to_string(free_from) + " free, workers " + workers);
            EXPECT_EQ(run_bounded(box, nullptr, workers, free_from, args), one);
        }
    }
}
