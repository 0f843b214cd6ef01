// Bad input and faults, end to end: for each, the exact console bytes, the
// exit status, and that nothing but the destination changed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "cli.h"
#include "dos.h"
#include "driver.h"
#include "fixture.h"
#include "missing.h"
#include "seamed.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using cli::crlf;
using cli::Files;
using cli::Options;
using cli::Result;
using cli::Sandbox;
using Args = std::vector<std::string>;

using fixture::heading;
using fixture::kBanner;
using fixture::kEpilogue;
using fixture::kPrologue;
using fixture::progress;
using fixture::quiet_file;

// Every entry below the sandbox: its kind and, for files and links, the
// bytes or the target. FIFOs are never opened.
std::map<std::string, std::string> snapshot(const Sandbox &box) {
    std::map<std::string, std::string> entries;
    for (const std::string &rel : box.list()) {
        fs::path p = fs::path(box.path()) / rel;
        std::error_code ec;
        fs::file_status st = fs::symlink_status(p, ec);
        std::string &e = entries[rel];
        switch (st.type()) {
        case fs::file_type::regular: {
            std::ifstream in(p, std::ios::binary);
            e = "file:" + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            break;
        }
        case fs::file_type::symlink: e = "link:" + fs::read_symlink(p, ec).string(); break;
        case fs::file_type::directory: e = "dir"; break;
        default: e = "other"; break;
        }
    }
    return entries;
}

// ---------------------------------------------------------------------------
// The table: each row sets up a sandbox, runs once and names what it expects.

struct Case {
    const char *what;
    std::function<void(const Sandbox &)> setup;
    Args args;
    int status;
    std::string out, err;
    std::string dest;       // the one entry that may change ("" for none)
    std::string dest_body;  // its expected bytes when it is a -q header
};

const std::string kA = ";*int a(void);\n";

void a_c(const Sandbox &box) { box.write("a.c", kA); }

const std::vector<Case> &cases() {
    static const std::vector<Case> table = {
        // Destinations that cannot be opened or written.
        {"destination on a full device", a_c, {"-q", "-f/dev/full", "a.c"}, 1,
         kBanner + progress("a.c") + "Fatal error: Can't write destination /dev/full.\n", "", "", ""},
        {"destination in a directory that does not exist", a_c, {"-fnodir/out.h", "a.c"}, 1,
         kBanner + "Fatal error: Can't open destination nodir/out.h.\n", "", "", ""},
        {"destination is a directory",
         [](const Sandbox &box) {
             a_c(box);
             box.write("out.h/keep", "x");
         },
         {"-fout.h", "a.c"}, 1, kBanner + "Fatal error: Can't open destination out.h.\n", "", "", ""},

        // Inputs that are not regular files never reach the reader.
        {"input is a directory", [](const Sandbox &box) { box.write("d.c/inner.c", kA); },
         {"-q", "-fout.h", "d.c", "*.c"}, 0, kBanner, "No Such Files d.c.\nNo Such Files *.c.\n", "out.h",
         ""},
        {"input is a FIFO", [](const Sandbox &box) { box.fifo("f.c"); }, {"-q", "-fout.h", "f.c", "*.c"}, 0,
         kBanner, "No Such Files f.c.\nNo Such Files *.c.\n", "out.h", ""},
        {"input is a dangling symlink", [](const Sandbox &box) { box.symlink("l.c", "gone.c"); },
         {"-q", "-fout.h", "l.c", "*.c"}, 0, kBanner, "No Such Files l.c.\nNo Such Files *.c.\n", "out.h", ""},
        {"input is a symlink loop",
         [](const Sandbox &box) {
             box.symlink("self.c", "self.c");
             box.symlink("p.c", "q.c");
             box.symlink("q.c", "p.c");
         },
         {"-q", "-fout.h", "self.c", "p.c", "*.c"}, 0, kBanner,
         "No Such Files self.c.\nNo Such Files p.c.\nNo Such Files *.c.\n", "out.h", ""},
        {"only the regular file among the others is read",
         [](const Sandbox &box) {
             a_c(box);
             box.mkdir("d.c");
             box.fifo("f.c");
             box.symlink("l.c", "gone.c");
             box.symlink("self.c", "self.c");
             box.symlink("z.c", "a.c");  // a link to a regular file is one
         },
         {"-q", "-fout.h", "*.c"}, 0, kBanner + progress("a.c") + progress("z.c"), "", "out.h",
         "  int a(void);\n  int a(void);\n"},

        // Bytes that are not text.
        {"NUL bytes and no line end",
         [](const Sandbox &box) { box.write("bin.c", ";*\0int\xff\x01 a(\0);\0\0"s + "\n\0;*not\0"s + "\n;*\0x"s); },
         {"-q", "-fout.h", "bin.c"}, 0, kBanner + progress("bin.c"), "", "out.h",
         "  \0int\xff\x01 a(\0);\0\0\n  \0x\n"s},
        {"NUL bytes on standard output",
         [](const Sandbox &box) { box.write("bin.c", "\0\0\0;*\n;*\0\0"s); }, {"bin.c"}, 0,
         kBanner + progress("bin.c") + "  \0\0\n"s, "", "", ""},
        {"the only line ends are CRs", [](const Sandbox &box) { box.write("cr.c", ";*int a(void);\r;*int b(void);\r"); },
         {"-q", "-fout.h", "cr.c"}, 0, kBanner + progress("cr.c"), "", "out.h",
         "  int a(void);;*int b(void);\n"},
        {"a CR-only file whose one line is no marker",
         [](const Sandbox &box) { box.write("cr.c", "int x;\r;*int b(void);\r"); }, {"-q", "-fout.h", "cr.c"}, 0,
         kBanner + progress("cr.c"), "", "out.h", ""},

        // Patterns at the length limit: one too long would miss its source.
        {"a pattern of 255 characters",
         [](const Sandbox &box) { box.write("sub/" + std::string(249, 'n') + ".c", kA); },
         {"-q", "-fout.h", "sub/" + std::string(249, 'n') + ".c"}, 0,
         kBanner + progress(std::string(249, 'n') + ".c"), "", "out.h", "  int a(void);\n"},
        {"a pattern of 256 characters",
         [](const Sandbox &box) {
             box.write("sub/" + std::string(250, 'n') + ".c", kA);
             a_c(box);
         },
         {"-q", "-fout.h", "sub/" + std::string(250, 'n') + ".c", "a.c"}, 1,
         kBanner + progress("a.c") + "Fatal error: Destination out.h left as it was: not every source was read.\n",
         "Pattern too long sub/" + std::string(250, 'n') + ".c.\n", "", ""},
    };
    return table;
}

TEST(Faults, Table) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        c.setup(box);
        std::map<std::string, std::string> before = snapshot(box);
        Result r = box.run(c.args);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        std::map<std::string, std::string> after = snapshot(box);
        if (!c.dest.empty()) {
            EXPECT_EQ(box.read(c.dest), quiet_file(c.dest_body));
            after.erase(c.dest);
        }
        EXPECT_EQ(after, before);
    }
}

// ---------------------------------------------------------------------------
// Names as a user's files have them: spaces, UTF-8, shell metacharacters.

TEST(Faults, NamesWithSpacesUtf8AndMetacharacters) {
    const std::vector<std::string> files = {
        "$HOME;rm -rf `x` &|<>'\"!.c",  // in byte order
        "back\\slash.c",                // found by a wildcard only: '\' separates in a pattern
        "with  space.c",
        "\xc3\xbc" "ber-\xe6\x97\xa5\xe6\x9c\xac.c",
    };
    Sandbox box;
    for (const std::string &f : files) box.write(f, ";*int " + std::to_string(f.size()) + "(void);\n");
    std::map<std::string, std::string> before = snapshot(box);

    Result r = box.run({"-fout.h", "*.c", files[0], files[2], files[3]});
    EXPECT_EQ(r.status, 0);
    std::string out = kBanner, body;
    // Indents of 34 less half the name's length in bytes: 26, 12, 13 and 14.
    auto add = [&](const std::string &name, size_t indent, const std::string &recased) {
        out += progress(name);
        body += heading(indent, recased) + "  int " + std::to_string(name.size()) + "(void);\n";
    };
    add(files[0], 21, "$home;rm -rf `x` &|<>'\"!.c");
    add(files[1], 28, "Back\\slash.c");
    add(files[2], 28, "With  space.c");
    add(files[3], 27, files[3]);  // only ASCII letters change case
    add(files[0], 21, "$home;rm -rf `x` &|<>'\"!.c");
    add(files[2], 28, "With  space.c");
    add(files[3], 27, files[3]);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    std::string header = box.read("out.h");
    size_t stamp_end = header.find(" */\r\n");
    ASSERT_NE(stamp_end, std::string::npos);
    EXPECT_EQ(header.substr(stamp_end + 5), crlf(kPrologue + body + kEpilogue));

    std::map<std::string, std::string> after = snapshot(box);
    after.erase("out.h");
    EXPECT_EQ(after, before);
}

// ---------------------------------------------------------------------------
// Many patterns: each is walked from the start directory and returns to it.

TEST(Faults, TenThousandPatterns) {
    Sandbox box({{"a.c", kA}, {"sub/b.c", ";*int b(void);\n"}});
    std::map<std::string, std::string> before = snapshot(box);
    Args args = {"-q", "-fout.h"};
    std::string out = kBanner, err, body;
    for (int i = 0; i < 10000; ++i) {
        switch (i % 3) {
        case 0:
            args.push_back("sub/*.c");
            out += progress("b.c");
            body += "  int b(void);\n";
            break;
        case 1:
            args.push_back("a.c");
            out += progress("a.c");
            body += "  int a(void);\n";
            break;
        default:
            args.push_back("none" + std::to_string(i) + ".c");
            err += "No Such Files none" + std::to_string(i) + ".c.\n";
            break;
        }
    }
    Options slow;
    slow.timeout_seconds = 120;
    Result r = box.run(args, slow);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(box.read("out.h"), quiet_file(body));
    std::map<std::string, std::string> after = snapshot(box);
    after.erase("out.h");
    EXPECT_EQ(after, before);
}

// ---------------------------------------------------------------------------
// A 100 MB line goes through in fixed memory.

long children_peak_rss_kb() {
    struct rusage ru;
    return getrusage(RUSAGE_CHILDREN, &ru) == 0 ? ru.ru_maxrss : -1;
}

TEST(Faults, HundredMegabyteLineInFixedMemory) {
    constexpr size_t kSize = 100u << 20;
    Sandbox box({{"small.c", ";*x\n"}});
    {
        // Written in pieces: a child forked from a big test process would
        // start with its pages counted.
        std::ofstream big(box.path() + "/big.c", std::ios::binary);
        big << ";*";
        std::string chunk(1 << 20, 'x');
        for (size_t left = kSize - 3; left > 0;) {
            size_t n = std::min(left, chunk.size());
            big.write(chunk.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        big << "\n";
        ASSERT_TRUE(big.flush());
    }
    Options slow;
    slow.timeout_seconds = 600;

    // The peak of a run on a tiny file is the yardstick; it holds the
    // program's fixed buffers and whatever a memory checker adds.
    ASSERT_EQ(box.run({"-q", "-fsmall.h", "small.c"}, slow).status, 0);
    long small = children_peak_rss_kb();
    Result r = box.run({"-q", "-fout.h", "big.c"}, slow);
    long peak = children_peak_rss_kb();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + progress("big.c"));
    EXPECT_EQ(r.err, "");
    EXPECT_LT(peak - small, 16 * 1024) << "peak RSS " << peak << " KiB against " << small << " KiB";

    // The line arrives whole: blanked marker, every byte, one CR LF.
    const std::string head = crlf(kPrologue) + "  ", tail = "\r\n" + crlf(kEpilogue);
    std::ifstream in(box.path() + "/out.h", std::ios::binary);
    std::string got(head.size(), '\0');
    in.read(got.data(), static_cast<std::streamsize>(got.size()));
    EXPECT_EQ(got, head);
    std::string chunk(1 << 20, '\0');
    size_t xs = 0;
    bool only_x = true;
    for (size_t left = kSize - 3; left > 0 && in;) {
        size_t n = std::min(left, chunk.size());
        in.read(chunk.data(), static_cast<std::streamsize>(n));
        n = static_cast<size_t>(in.gcount());
        only_x = only_x && chunk.find_first_not_of('x') >= n;
        xs += n;
        left -= n;
    }
    EXPECT_TRUE(only_x);
    EXPECT_EQ(xs, kSize - 3);
    std::string rest(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(rest, tail);
}

// ---------------------------------------------------------------------------
// A start directory deeper than PATH_MAX: the walk must find its way back
// after every pattern. No absolute path reaches it, so it is built, entered
// and removed one component at a time.

class DeepTree {
public:
    DeepTree(const std::string &root, size_t depth) : root_(root), part_(200, 'd') {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (size_t i = 0; i < depth && fd >= 0; ++i) {
            if (mkdirat(fd, part_.c_str(), 0755) != 0) break;
            int next = openat(fd, part_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
            ++depth_;
        }
        fd_ = fd;
    }
    ~DeepTree() {
        if (fd_ >= 0) ::close(fd_);
        remove_below(root_);
    }
    size_t depth() const { return depth_; }
    size_t length() const { return depth_ * (part_.size() + 1); }
    // The path from the sandbox root, for a shell to enter piece by piece.
    std::string relative() const {
        std::string s;
        for (size_t i = 0; i < depth_; ++i) s += (i ? "/" : "") + part_;
        return s;
    }
    void write(const std::string &rel, const std::string &bytes) const {
        size_t slash = rel.rfind('/');
        int dir = fd_;
        if (slash != std::string::npos) {
            mkdirat(fd_, rel.substr(0, slash).c_str(), 0755);
            dir = openat(fd_, rel.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        int f = openat(dir, rel.substr(slash + 1).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(f, 0);
        ASSERT_EQ(::write(f, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(f);
        if (dir != fd_) ::close(dir);
    }
    std::string read(const std::string &name) const {
        std::string s;
        int f = openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC);
        if (f < 0) return "<missing>";
        char buf[4096];
        ssize_t n;
        while ((n = ::read(f, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
        ::close(f);
        return s;
    }
    // The names in the deepest directory, sorted.
    std::vector<std::string> list() const {
        std::vector<std::string> names;
        int dup = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        DIR *d = fdopendir(dup);
        if (d == nullptr) return names;
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    // Removes the chain from the bottom up, through directory descriptors.
    void remove_below(const std::string &root) {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::vector<int> chain;
        while (fd >= 0) {
            chain.push_back(fd);
            fd = openat(fd, part_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        for (size_t i = chain.size(); i-- > 0;) {
            clear(chain[i]);
            if (i > 0) unlinkat(chain[i - 1], part_.c_str(), AT_REMOVEDIR);
            ::close(chain[i]);
        }
    }
    // Everything in dir but the chain's next component (files and one level
    // of subdirectories: all the test makes).
    void clear(int dir) {
        int dup = fcntl(dir, F_DUPFD_CLOEXEC, 0);
        DIR *d = fdopendir(dup);
        if (d == nullptr) return;
        std::vector<std::string> names;
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && e->d_name != part_)
                names.push_back(e->d_name);
        closedir(d);
        for (const std::string &n : names) {
            if (unlinkat(dir, n.c_str(), 0) == 0) continue;
            int sub = openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (sub >= 0) {
                clear(sub);
                ::close(sub);
            }
            unlinkat(dir, n.c_str(), AT_REMOVEDIR);
        }
    }

    std::string root_, part_;
    size_t depth_ = 0;
    int fd_ = -1;
};

TEST(Faults, StartDirectoryDeeperThanPathMax) {
    Sandbox box;
    DeepTree deep(box.path(), 22);
    ASSERT_EQ(deep.depth(), 22u);
    ASSERT_GT(deep.length(), 4096u);
    deep.write("a.c", kA);
    deep.write("src/b.c", ";*int b(void);\n");

    // The harness cannot enter it by its path either: a shell goes down
    // step by step and runs the program there (under the same wrapper).
    Options in_deep;
    in_deep.binary = "/bin/sh";
    in_deep.argv0 = "sh";
    in_deep.timeout_seconds = 120;
    const char *wrapper = getenv("PROTOSIFT_TEST_WRAPPER");
    std::string script = "IFS=/; for d in $0; do cd -P \"$d\" || exit 120; done; unset IFS; exec " +
                         std::string(wrapper ? wrapper : "") + " \"$@\"";
    Result r = box.run({"-c", script, deep.relative(), PROTOSIFT_BINARY, "-q", "-fout.h", "src/*.c", "a.c",
                        "nodir/*.c", "src/*.c", "*.c"},
                       in_deep);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + progress("b.c") + progress("a.c") + progress("b.c") + progress("a.c"));
    EXPECT_EQ(r.err, "Can't change to directory NODIR\n");
    EXPECT_EQ(deep.read("out.h"), quiet_file("  int b(void);\n  int a(void);\n  int b(void);\n  int a(void);\n"));
    EXPECT_EQ(deep.list(), (std::vector<std::string>{"a.c", "out.h", "src"}));
    EXPECT_EQ(deep.read("a.c"), kA);
}

// ---------------------------------------------------------------------------
// Trust: what the disk, the shell, signals and other processes may do to a
// run, each tried from outside. Every case names the entries it may change;
// everything else in the sandbox keeps its bytes.

using Snapshot = std::map<std::string, std::string>;

struct TrustCase {
    const char *what;
    std::function<void(const Sandbox &)> setup;
    Args args;
    Options options;
    int status;
    std::string out, err;
    Snapshot changed;  // entry -> its snapshot afterwards ("" when it must be gone)
};

void check_changes(const Snapshot &before, const Snapshot &after, const Snapshot &changed) {
    Snapshot expected = before;
    for (const auto &[name, now] : changed) {
        if (now.empty())
            expected.erase(name);
        else
            expected[name] = now;
    }
    EXPECT_EQ(after, expected);
}

Options cwd(const std::string &dir) {
    Options o;
    o.cwd = dir;
    return o;
}

Options closing(std::vector<int> fds) {
    Options o;
    o.closed = std::move(fds);
    return o;
}

const std::string kOldHeader = crlf("/* an older header */\n");

TEST(Trust, Table) {
    const std::vector<TrustCase> cases = {
        // -f naming a source: its marker lines would be lost from the header.
        {"-f names a source that holds marker lines", a_c, {"-q", "-fa.c", "*.c"}, {}, 1,
         kBanner + progress("a.c") + "Fatal error: Destination a.c is also a source.\n", "", {}},
        {"the shell expands *.c over a file named -fb.c",
         [](const Sandbox &box) {
             a_c(box);
             box.write("b.c", ";*int b(void);\n");
             box.write("-fb.c", "");
         },
         {"-fb.c", "a.c", "b.c"}, {}, 1,
         kBanner + progress("a.c") + progress("b.c") + "Fatal error: Destination b.c is also a source.\n", "", {}},
        {"--depfile= names a source that holds marker lines", a_c, {"-q", "-fout.h", "--depfile=a.c", "--", "a.c"},
         {}, 1, kBanner + progress("a.c") + "Fatal error: Depfile a.c is also a source.\n", "", {}},
        {"an earlier header among the sources is read and replaced",
         [](const Sandbox &box) {
             a_c(box);
             box.write("proto.h", quiet_file("  int old(void);\n"));
         },
         {"-q", "-fproto.h", "*.c", "*.h"}, {}, 0, kBanner + progress("a.c") + progress("proto.h"), "",
         {{"proto.h", "file:" + quiet_file("  int a(void);\n")}}},

        // Standard streams.
        {"the destination is standard output's file", a_c, {"-q", "-f/dev/stdout", "a.c"}, {}, 1,
         kBanner + "Fatal error: Can't open destination /dev/stdout.\n", "", {}},
        {"the destination is standard error's file", a_c, {"-q", "-f/dev/stderr", "a.c"}, {}, 1,
         kBanner + "Fatal error: Can't open destination /dev/stderr.\n", "", {}},
        {"the null device is no file of anyone's", a_c, {"-q", "-f/dev/null", "a.c"}, {}, 0,
         kBanner + progress("a.c"), "", {}},
        {"a closed standard error never becomes the destination", a_c, {"-q", "-fout.h", "a.c", "nomatch.c"},
         closing({2}), 0, kBanner + progress("a.c"), "", {{"out.h", "file:" + quiet_file("  int a(void);\n")}}},
        {"a closed standard output still fails the run, and no header is made", a_c, {"-q", "-fout.h", "a.c"},
         closing({1}), 1, "", "Can't write standard output.\n", {}},

        // The way home.
        {"a start directory whose name holds a backslash, beside the path it spells",
         [](const Sandbox &box) {
             box.write("b/we\\ird/a.c", ";*int own(void);\n");
             box.write("b/we/ird/a.c", ";*int other(void);\n");
         },
         {"*.c"}, cwd("b/we\\ird"), 0, kBanner + progress("a.c") + "  int own(void);\n", "", {}},
        {"a start directory whose name holds a backslash, alone",
         [](const Sandbox &box) { box.write("c/we\\ird/a.c", ";*int own(void);\n"); }, {"*.c", "none.c"},
         cwd("c/we\\ird"), 0, kBanner + progress("a.c") + "  int own(void);\n", "No Such Files none.c.\n", {}},
    };
    for (const TrustCase &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        c.setup(box);
        Snapshot before = snapshot(box);
        Result r = box.run(c.args, c.options);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        check_changes(before, snapshot(box), c.changed);
    }
}

// A run through the shell, as a user's would be: `script` sees the tool as
// "$0" and the arguments as "$@".
Result run_in_shell(const Sandbox &box, const std::string &script, Args args, bool checked = true) {
    Options sh;
    sh.binary = "/bin/sh";
    sh.argv0 = "sh";
    const char *wrapper = checked ? getenv("PROTOSIFT_TEST_WRAPPER") : nullptr;
    std::string tool = std::string(wrapper ? wrapper : "") + " " + PROTOSIFT_BINARY;
    Args all = {"-c", "tool=\"" + tool + "\"; " + script, "sh"};
    all.insert(all.end(), args.begin(), args.end());
    return box.run(all, sh);
}

std::string marker_lines(int n, const std::string &stem) {
    std::string text;
    for (int i = 0; i < n; ++i) text += ";*int " + stem + std::to_string(i) + "(void);\n";
    return text;
}

std::string blanked(int n, const std::string &stem) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "  int " + stem + std::to_string(i) + "(void);\n";
    return text;
}

// A run that fails half way leaves the old header as it was, and no file
// of its own behind; an append is cut back to the old length.
TEST(Trust, FailedRunKeepsTheOldHeader) {
    struct Case {
        const char *mode, *dest;
    } cases[] = {
        {"-q", "out.h"},
        {"-aq", "out.h"},
        {"-q", "link.h"},   // a link to a file not there yet: nothing is made
        {"-aq", "link.h"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.dest);
        Sandbox box({{"big.c", marker_lines(2000, "f")}, {"out.h", kOldHeader}});
        box.symlink("link.h", "inc/new.h");
        box.mkdir("inc");
        Snapshot before = snapshot(box);
        // 512-byte blocks: the header outgrows the limit, the console does not.
        Result r = run_in_shell(box, "ulimit -f 8 && exec $tool \"$@\"", {c.mode, std::string("-f") + c.dest, "big.c"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner + progress("big.c") + "Fatal error: Can't write destination " + c.dest + ".\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(snapshot(box), before);
    }
}

// Past the file size limit standard output fails as any full file does:
// reported, status 1, not a silent end by SIGXFSZ.
TEST(Trust, SizeLimitOnStandardOutputIsReported) {
    Sandbox box({{"big.c", marker_lines(2000, "f")}});
    Result r = run_in_shell(box, "ulimit -f 8 && exec $tool \"$@\" > so.txt", {"big.c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't write standard output.\n");
    EXPECT_EQ(box.read("so.txt").size(), 4096u);  // 8 blocks of 512 bytes
}

// Sources' descriptors are closed a batch at a time. With one descriptor
// to spare for its sources (3 to 7 free under a limit of 8: the destination
// takes three, the start directory one), a run still reads every source,
// and with none to spare it fails.
TEST(Trust, ADescriptorLimitLeavesNoSourceUnread) {
    // The harness would run the shell under the checker, which keeps the
    // descriptor limit to itself.
    if (getenv("PROTOSIFT_TEST_WRAPPER") != nullptr) GTEST_SKIP() << "the checker owns the descriptor limit";
    if (scratch::sanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
    Files files;
    std::string body;
    for (int i = 100; i < 200; ++i) {
        files.push_back({"s" + std::to_string(i) + ".c", ";*int f" + std::to_string(i) + "(void);\n"});
        body += "  int f" + std::to_string(i) + "(void);\n";
    }
    Sandbox box(files);
    const std::string limit = "for fd in 3 4 5 6 7 8 9; do eval \"exec $fd>&-\"; done; ulimit -n ";
    Result r = run_in_shell(box, limit + "8 && exec $tool \"$@\"", {"-q", "-fout.h", "*.c"}, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("out.h"), quiet_file(body));
    // One fewer, and the listing itself gets none: a directory that could
    // not be read, never one where nothing matches.
    std::string before = box.read("out.h");
    r = run_in_shell(box, limit + "7 && exec $tool \"$@\"", {"-q", "-fout.h", "*.c"}, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "Fatal error: Destination out.h left as it was: not every source was read.\n");
    std::string here = fs::canonical(box.path()).string();  // the start directory as the walk names it
    std::replace(here.begin(), here.end(), '/', '\\');
    EXPECT_EQ(r.err, "Can't read directory C:" + here + ".\n");
    EXPECT_EQ(box.read("out.h"), before);
}

// What the destination was stays what it is: a symbolic link keeps
// pointing at the file that is replaced, and the permission bits are kept.
TEST(Trust, DestinationKeepsItsLinkAndMode) {
    Sandbox box({{"a.c", kA}, {"inc/real.h", kOldHeader}});
    box.symlink("out.h", "inc/real.h");
    ASSERT_EQ(chmod((box.path() + "/inc/real.h").c_str(), 0640), 0);
    Result r = box.run({"-q", "-fout.h", "a.c"});
    EXPECT_EQ(r.status, 0);
    Snapshot after = snapshot(box);
    EXPECT_EQ(after["out.h"], "link:inc/real.h");
    EXPECT_EQ(after["inc/real.h"], "file:" + quiet_file("  int a(void);\n"));
    EXPECT_EQ(after.size(), 4u);  // a.c, inc/, inc/real.h, out.h: nothing else
    struct stat st;
    ASSERT_EQ(stat((box.path() + "/inc/real.h").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The tool started here rather than by the harness's shell, which would
// start it with SIGINT and SIGQUIT ignored, as a shell starts a job in the
// background. Its standard output is a pipe that nobody reads: with many
// files it blocks writing progress lines while its destination is open.
// No core files: the signals that dump core must leave the sandbox as it is.
struct Blocked {
    pid_t pid = -1;
    int pipe = -1;  // the reading end
};

// `body` in a child in the sandbox, its standard output into a pipe.
Blocked start_child(const Sandbox &box, const std::function<void()> &body) {
    Blocked run;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return run;
    fflush(nullptr);
    run.pid = fork();
    if (run.pid == 0) {
        if (dup2(pipe_fds[1], 1) < 0 || chdir(box.path().c_str()) != 0) _exit(126);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        alarm(30);
        body();
        _exit(127);
    }
    close(pipe_fds[1]);
    run.pipe = pipe_fds[0];
    return run;
}

Blocked start(const Sandbox &box, std::vector<std::string> argv) {
    std::vector<char *> args;
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    return start_child(box, [&] { execv(args[0], args.data()); });
}

// The same with the host layer's seam set, the driver run in the child.
Blocked start_seamed(const Sandbox &box, dos::fault_hook hook, Args args) {
    args.insert(args.begin(), PROTOSIFT_BINARY);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return start_child(box, [&] {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);  // the faults' own messages
        dos::inject_fault = hook;
        exit(protosift_main(static_cast<int>(args.size()), argv.data()));
    });
}

// Until the pipe is full: the program is then inside its walk.
bool fills_its_pipe(const Blocked &run) {
    for (int i = 0; i < 500; ++i) {
        int queued = 0;
        if (ioctl(run.pipe, FIONREAD, &queued) == 0 && queued >= 60000) return true;
        usleep(10000);
    }
    return false;
}

Blocked start_blocked(const Sandbox &box, std::vector<std::string> args) {
    args.insert(args.begin(), PROTOSIFT_BINARY);
    Blocked run = start(box, args);
    if (run.pid > 0) fills_its_pipe(run);
    return run;
}

// Until the run waits inside system call `nr` (for a FIFO's reader, for a
// lock), for at most five seconds: in the same call on the same first
// argument for a quarter of a second, since a run that is busy passes
// through calls of that number that do not wait (the close of a source).
bool waits_in(pid_t pid, long nr) {
    std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    std::string was;
    int seen = 0;
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(path);
        long now = -1;
        std::string arg;
        if (in >> now >> arg && now == nr) {
            seen = arg == was ? seen + 1 : 1;
            was = arg;
            if (seen == 25) return true;
        } else {
            seen = 0;
        }
        usleep(10000);
    }
    return false;
}

// Sends `sig` and reaps the run: the signal that ended it, or 0 when it
// exited, or -1 when it was still running after five seconds (it is then
// killed). An unkillable run never ends; one that is not ends at once.
int end_with(Blocked &run, int sig) {
    if (sig != 0) kill(run.pid, sig);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (waitpid(run.pid, &status, WNOHANG) == run.pid) {
            close(run.pipe);
            return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        }
        usleep(10000);
    }
    kill(run.pid, SIGKILL);
    waitpid(run.pid, &status, 0);
    close(run.pipe);
    return -1;
}

std::vector<std::string> many_times(const char *name, int n) {
    std::vector<std::string> names(static_cast<size_t>(n), name);
    return names;
}

// Every signal whose default action ends a process, sent from outside in
// the middle of a run: the old header stays as it was, an append is cut
// back, a depfile is not made or stays as it was, and no file of the run's
// own is left.
TEST(Trust, SignalDuringARunKeepsTheOldHeader) {
    const Args modes[] = {{"-fout.h"}, {"-afout.h"}, {"--compare", "-fout.h"}, {"--depfile=out.d", "-fout.h"},
                          {"--depfile=new.d", "-fout.h"}};
    for (const Args &mode : modes)
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                        SIGXCPU}) {
            SCOPED_TRACE(mode.front() + " " + strsignal(sig));
            Sandbox box({{"a.c", kA}, {"out.h", kOldHeader}, {"out.d", "old rule\n"}});
            Snapshot before = snapshot(box);
            std::vector<std::string> args = many_times("a.c", 20000);
            args.insert(args.begin(), mode.begin(), mode.end());
            Blocked run = start_blocked(box, args);
            ASSERT_GT(run.pid, 0);
            if (sig == SIGPIPE) {
                close(run.pipe);  // the reader goes away: the next write raises it
                run.pipe = -1;
            }
            EXPECT_EQ(end_with(run, sig == SIGPIPE ? 0 : sig), sig);
            EXPECT_EQ(snapshot(box), before);
        }
}

// A run that waits, for a FIFO's reader or for another run's append to
// end, holds no signal meanwhile: SIGTERM ends it at once and leaves
// nothing behind. So does one inside a wrapper that holds flock(2) on the
// header, as flock(1) does: it is not kept waiting on a lock of its own.
TEST(Trust, WaitingRunsStayKillable) {
    struct Case {
        const char *what;
        Args args;
        const char *first;  // a run of the tool's own that holds the header first: its switches, or null
        bool wrapped;       // the header locked with flock(2) meanwhile
        long waits_in;      // the call the run waits in; 0: it blocks on its output instead
    } cases[] = {
        {"a FIFO with no reader", {"-q", "-ffifo", "a.c"}, nullptr, false, SYS_openat},
        {"a link to a FIFO with no reader", {"-q", "-flink.h", "a.c"}, nullptr, false, SYS_openat},
        {"an append to a FIFO with no reader", {"-aq", "-ffifo", "a.c"}, nullptr, false, SYS_openat},
        {"an append behind another run's", {"-aq", "-fout.h", "a.c"}, "-aq", false, SYS_fcntl},
        {"an append inside a flock wrapper", {"-aq", "-fout.h"}, nullptr, true, 0},
        {"a header inside a flock wrapper", {"-q", "-fout.h"}, nullptr, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box({{"a.c", kA}, {"out.h", kOldHeader}});
        box.fifo("fifo");
        box.symlink("link.h", "fifo");
        Snapshot before = snapshot(box);
        int lock = -1;
        if (c.wrapped) {
            lock = open((box.path() + "/out.h").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(flock(lock, LOCK_EX), 0);
        }
        Blocked first;
        if (c.first != nullptr) {
            std::vector<std::string> args = many_times("a.c", 20000);
            args.insert(args.begin(), {c.first, "-fout.h"});
            first = start_blocked(box, args);
            ASSERT_GT(first.pid, 0);
        }
        Blocked run;
        std::vector<std::string> args = c.args;
        if (c.waits_in == 0) {
            std::vector<std::string> files = many_times("a.c", 20000);
            args.insert(args.end(), files.begin(), files.end());
            run = start_blocked(box, args);
            EXPECT_TRUE(fills_its_pipe(run)) << "it never got to its walk";
        } else {
            args.insert(args.begin(), PROTOSIFT_BINARY);
            run = start(box, args);
            EXPECT_TRUE(waits_in(run.pid, c.waits_in)) << "it does not wait where it is expected to";
        }
        ASSERT_GT(run.pid, 0);
        EXPECT_EQ(end_with(run, SIGTERM), SIGTERM);
        if (first.pid > 0) {
            EXPECT_EQ(end_with(first, SIGTERM), SIGTERM);
        }
        if (lock >= 0) close(lock);
        EXPECT_EQ(snapshot(box), before);
    }
}

// The usual way to keep runs apart: a wrapper that locks the header.
TEST(Trust, RunsInsideAFlockWrapper) {
    if (access("/usr/bin/flock", X_OK) != 0) PROTOSIFT_MISSING("flock(1)");
    Sandbox box({{"a.c", kA}, {"out.h", kOldHeader}});
    Result r = run_in_shell(box, "exec /usr/bin/flock out.h $tool \"$@\"", {"-q", "-a", "-fout.h", "a.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + progress("a.c"));
    EXPECT_EQ(box.read("out.h"), kOldHeader + quiet_file("  int a(void);\n"));
    r = run_in_shell(box, "exec /usr/bin/flock out.h $tool \"$@\"", {"-q", "-fout.h", "a.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.read("out.h"), quiet_file("  int a(void);\n"));
}

// Two runs appending to one header take turns: the second waits for the
// first to end, so no other run's header comes between one's pieces. An
// append that is taken back takes only its own: another writer's bytes,
// appended meanwhile, stay, and so does this run's part then.
TEST(Trust, AppendingRunsTakeTurns) {
    Sandbox box({{"a.c", kA}, {"b.c", ";*int b(void);\n"}, {"log.h", kOldHeader}});
    std::vector<std::string> args = many_times("a.c", 20000);
    args.insert(args.begin(), {"-aq", "-flog.h"});
    Blocked first = start_blocked(box, args);
    ASSERT_GT(first.pid, 0);
    Blocked second = start(box, {PROTOSIFT_BINARY, "-aq", "-flog.h", "b.c"});
    ASSERT_GT(second.pid, 0);
    EXPECT_TRUE(waits_in(second.pid, SYS_fcntl)) << "the second run does not wait for the first";
    {
        std::ofstream other(box.path() + "/log.h", std::ios::binary | std::ios::app);
        other << "another writer's\r\n";
    }
    EXPECT_EQ(end_with(first, SIGTERM), SIGTERM);
    EXPECT_EQ(end_with(second, 0), 0);
    EXPECT_EQ(box.read("log.h"), kOldHeader + "another writer's\r\n" + quiet_file("  int b(void);\n"));
}

// Reads a run's output to its end, so that it can finish, and reaps it:
// its exit status, or -1 when a signal ended it.
int drain(Blocked &run) {
    char buf[1 << 16];
    while (read(run.pipe, buf, sizeof buf) > 0) {
    }
    close(run.pipe);
    int status = 0;
    waitpid(run.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A replace while an append holds the header waits for the append's lock
// before its rename, with no signal held, so that the append's header is
// never lost with the file it went to: a replace ended while it waits
// leaves the append whole, and one that finishes later wins, as the last
// to finish does.
TEST(Trust, AReplaceWaitsForAnAppendToEnd) {
    for (bool ended : {true, false}) {
        SCOPED_TRACE(ended ? "the replace ended while it waits" : "the replace finishes last");
        Sandbox box({{"a.c", kA}, {"b.c", ";*int b(void);\n"}, {"out.h", kOldHeader}});
        std::vector<std::string> args = many_times("a.c", 20000);
        args.insert(args.begin(), {"-aq", "-fout.h"});
        Blocked append = start_blocked(box, args);
        ASSERT_GT(append.pid, 0);
        Blocked replace = start(box, {PROTOSIFT_BINARY, "-q", "-fout.h", "b.c"});
        ASSERT_GT(replace.pid, 0);
        EXPECT_TRUE(waits_in(replace.pid, SYS_fcntl)) << "the replace does not wait for the append";
        if (ended) {
            EXPECT_EQ(end_with(replace, SIGTERM), SIGTERM);
        }
        EXPECT_EQ(drain(append), 0);
        if (ended) {
            std::string blanks;
            for (int i = 0; i < 20000; ++i) blanks += "  int a(void);\n";
            EXPECT_EQ(box.read("out.h"), kOldHeader + quiet_file(blanks));
        } else {
            EXPECT_EQ(end_with(replace, 0), 0);
            EXPECT_EQ(box.read("out.h"), quiet_file("  int b(void);\n"));
        }
        EXPECT_EQ(box.list(), (std::vector<std::string>{"a.c", "b.c", "out.h"}));
    }
}

// Two runs writing one destination at once: each header is whole, and the
// one renamed last wins.
TEST(Trust, TwoRunsAtOnceGiveOneWholeHeader) {
    Sandbox box({{"big.c", marker_lines(30000, "big")}, {"small.c", marker_lines(3000, "small")}});
    Result r = run_in_shell(box,
                            "$tool -q -fproto.h big.c >/dev/null & one=$!; "
                            "$tool -q -fproto.h small.c >/dev/null & two=$!; "
                            "wait $one; a=$?; wait $two; b=$?; echo \"$a $b\"",
                            {});
    EXPECT_EQ(r.out, "0 0\n");
    std::string header = box.read("proto.h");
    EXPECT_TRUE(header == quiet_file(blanked(30000, "big")) || header == quiet_file(blanked(3000, "small")))
        << header.size() << " bytes";
    EXPECT_EQ(box.list(), (std::vector<std::string>{"big.c", "proto.h", "small.c"}));
}

// A start directory removed before the run: nothing is resolved from the
// root in its place.
TEST(Trust, DeletedStartDirectoryIsNotTheRoot) {
    Sandbox box({{"src/a.c", kA}});
    std::string from_root = box.path().substr(1) + "/src/*.c";  // what the root would resolve
    std::string upper = box.path().substr(1) + "/SRC";
    for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Unchecked: a checker that starts in a removed directory says so first.
    Result r = run_in_shell(box, "mkdir gone && cd gone && rmdir ../gone && exec $tool \"$@\"",
                            {"-q", "none.c", from_root}, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "No Such Files none.c.\nCan't change to directory " + upper + "\n");
}

// A command, its program first, as uid 65534: the sandbox made reachable
// for that user, and the tool in it replaced by a copy beside the sandbox,
// since the build may lie where that user cannot go (a clone in /root, or
// under a mktemp -d directory). Empty, with the reason, when that user
// cannot reach the sandbox itself (a TMPDIR of that kind).
Args as_nobody(const Sandbox &box, Args command, std::string &why) {
    if (access("/usr/bin/setpriv", X_OK) != 0) {
        why = missing::tool("setpriv(1) to run as another user");
        return {};
    }
    fs::path base = fs::path(box.path()).parent_path(), tool = base / "protosift";
    std::error_code ec;
    fs::copy_file(PROTOSIFT_BINARY, tool, fs::copy_options::overwrite_existing, ec);
    if (ec || chmod(base.c_str(), 0755) != 0 || chmod(box.path().c_str(), 0755) != 0 ||
        chmod(tool.c_str(), 0755) != 0) {
        why = "cannot make " + base.string() + " reachable";
        return {};
    }
    Args as = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::string probe = as[0] + " " + as[1] + " " + as[2] + " " + as[3] + " '" + tool.string() + "' >/dev/null 2>&1";
    if (system(probe.c_str()) != 0) {
        why = "uid 65534 cannot reach " + base.string();
        return {};
    }
    for (std::string &word : command)
        if (word == PROTOSIFT_BINARY) word = tool.string();
    command.insert(command.begin(), as.begin(), as.end());
    return command;
}

// Runs a command whose first word is the program.
Result run_command(const Sandbox &box, Args command, Options options = {}) {
    options.binary = command.front();
    command.erase(command.begin());
    return box.run(command, options);
}

// A directory where the user may not make files, holding a header the user
// may write: the header is made in TMPDIR and copied in at the end, so the
// file is read as it was until then (a source is never emptied before it
// is read) and keeps its inode, also inside a wrapper that holds flock(2)
// on it. A header the user may not write is never replaced. As root, run
// as an unprivileged user.
TEST(Trust, ProtectedDestinations) {
    struct Case {
        const char *what;
        Args args;
        int status;
        std::string out;
        const char *dest;
        std::string dest_after;  // empty: as it was
        bool needs_root;         // a file of another user's in a sticky directory
        bool wrapped;            // inside flock(1) on the destination
    } cases[] = {
        {"a header is replaced in place", {"-q", "-fclosed/out.h", "closed/a.c"}, 0, kBanner + progress("a.c"),
         "closed/out.h", quiet_file("  int a(void);\n"), false, false},
        {"a header is replaced in place inside a flock wrapper", {"-q", "-fclosed/out.h", "closed/a.c"}, 0,
         kBanner + progress("a.c"), "closed/out.h", quiet_file("  int a(void);\n"), false, true},
        {"a source named as destination is refused, not emptied", {"-q", "-fclosed/a.c", "closed/*.c"}, 1,
         kBanner + progress("a.c") + "Fatal error: Destination closed/a.c is also a source.\n", "closed/a.c", "",
         false, false},
        {"another user's header in a sticky directory", {"-q", "-fsticky/out.h", "closed/a.c"}, 0,
         kBanner + progress("a.c"), "sticky/out.h", quiet_file("  int a(void);\n"), true, false},
        {"a read-only header stays, though its directory would let it go", {"-q", "-fopen/ro.h", "closed/a.c"}, 1,
         kBanner + "Fatal error: Can't open destination open/ro.h.\n", "open/ro.h", "", false, false},
        // --compare writes nothing to a header that needs no change.
        {"--compare: a read-only header that is current is kept, and the run succeeds",
         {"-q", "--compare", "-fopen/same.h", "closed/a.c"}, 0, kBanner + progress("a.c"), "open/same.h", "", false,
         false},
        {"--compare: a read-only header that is stale stays", {"-q", "--compare", "-fopen/ro.h", "closed/a.c"}, 1,
         kBanner + progress("a.c") + "Fatal error: Can't open destination open/ro.h.\n", "open/ro.h", "", false,
         false},
    };
    bool root = geteuid() == 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !root) continue;
        if (c.wrapped && access("/usr/bin/flock", X_OK) != 0) {
            missing::tool("flock(1)");  // the other cases still run
            continue;
        }
        Sandbox box({{"closed/a.c", kA},
                     {"closed/out.h", kOldHeader},
                     {"sticky/out.h", kOldHeader},
                     {"open/ro.h", kOldHeader},
                     {"open/same.h", quiet_file("  int a(void);\n")},
                     {"tmp/.keep", ""}});
        std::string at = box.path();
        Options as_user;
        as_user.env = {"TMPDIR=" + at + "/tmp"};
        Args command = c.args;
        command.insert(command.begin(), PROTOSIFT_BINARY);
        if (c.wrapped) command.insert(command.begin(), {"/usr/bin/flock", c.dest});
        if (root) {
            std::string why;
            command = as_nobody(box, command, why);
            if (command.empty()) GTEST_SKIP() << why;
            ASSERT_EQ(chown((at + "/closed/out.h").c_str(), 65534, 65534), 0);
            ASSERT_EQ(chown((at + "/closed/a.c").c_str(), 65534, 65534), 0);
            ASSERT_EQ(chown((at + "/open/ro.h").c_str(), 65534, 65534), 0);
            ASSERT_EQ(chown((at + "/open/same.h").c_str(), 65534, 65534), 0);
            ASSERT_EQ(chmod((at + "/sticky/out.h").c_str(), 0666), 0);
            ASSERT_EQ(chmod((at + "/sticky").c_str(), 01777), 0);
        }
        ASSERT_EQ(chmod((at + "/tmp").c_str(), 01777), 0);
        ASSERT_EQ(chmod((at + "/open").c_str(), 0777), 0);
        ASSERT_EQ(chmod((at + "/open/ro.h").c_str(), 0444), 0);
        ASSERT_EQ(chmod((at + "/open/same.h").c_str(), 0444), 0);
        ASSERT_EQ(chmod((at + "/closed").c_str(), 0555), 0);
        struct stat old;
        ASSERT_EQ(stat((at + "/" + c.dest).c_str(), &old), 0);
        std::string before = box.read(c.dest);
        Result r = run_command(box, command, as_user);
        chmod((at + "/closed").c_str(), 0755);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.read(c.dest), c.dest_after.empty() ? before : c.dest_after);
        struct stat now;
        ASSERT_EQ(stat((at + "/" + c.dest).c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, old.st_ino);
        EXPECT_EQ(box.list(), (std::vector<std::string>{"closed/", "closed/a.c", "closed/out.h", "open/", "open/ro.h",
                                                        "open/same.h", "sticky/", "sticky/out.h", "tmp/",
                                                        "tmp/.keep"}));
    }
}

// A directory that can be searched but not listed: a name without
// wildcards is still found. Run as an unprivileged user, since root lists
// any directory.
TEST(Trust, NameFoundInADirectoryThatCannotBeListed) {
    Sandbox box({{"sub/b.c", ";*int b(void);\n"}});
    Args command = {PROTOSIFT_BINARY, "sub/b.c", "sub/*.c"};
    std::string why;
    if (geteuid() == 0 && (command = as_nobody(box, command, why)).empty()) GTEST_SKIP() << why;
    ASSERT_EQ(chmod((box.path() + "/sub").c_str(), 0311), 0);
    Result r = run_command(box, command);
    chmod((box.path() + "/sub").c_str(), 0755);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + progress("b.c") + "  int b(void);\n");
    EXPECT_EQ(r.err, "No Such Files sub/*.c.\n");
}

// With fs.protected_symlinks at 1, the system follows a link in a sticky
// directory that others may write only for the link's owner and the
// directory's: another user's planted link to the user's file is refused
// by the shell, and so by the tool, before anything changes, whether it
// leads to a file or to a name not there yet. The user's own link there is
// followed, and stays a link, and so is another's link that is a directory
// on the way, which the system follows for anyone. The setting is the
// test's, and put back.
class Sysctl {
public:
    Sysctl(const char *path, const char *value) : path_(path) {
        std::ifstream in(path_);
        if (!std::getline(in, old_)) return;
        std::ofstream out(path_);
        set_ = static_cast<bool>(out << value << "\n" << std::flush);
    }
    ~Sysctl() {
        if (!set_) return;
        std::ofstream out(path_);
        out << old_ << "\n";
    }
    bool set() const { return set_; }

private:
    std::string path_, old_;
    bool set_ = false;
};

TEST(Trust, PlantedLinksAreFollowedOnlyWhereTheSystemWould) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant a link as another user";
    Sysctl protect("/proc/sys/fs/protected_symlinks", "1");
    if (!protect.set()) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
    struct Case {
        Args args;
        int status;
        std::string out;
        Snapshot changed;
    } cases[] = {
        {{"-q", "-fshared/proto.h", "a.c"}, 1, kBanner + "Fatal error: Can't open destination shared/proto.h.\n", {}},
        {{"-aq", "-fshared/proto.h", "a.c"}, 1, kBanner + "Fatal error: Can't open destination shared/proto.h.\n", {}},
        {{"-q", "-fshared/new.h", "a.c"}, 1, kBanner + "Fatal error: Can't open destination shared/new.h.\n", {}},
        {{"-aq", "-fshared/new.h", "a.c"}, 1, kBanner + "Fatal error: Can't open destination shared/new.h.\n", {}},
        {{"-q", "-fshared/mine.h", "a.c"}, 0, kBanner + progress("a.c"),
         {{"victim/own.h", "file:" + quiet_file("  int a(void);\n")}}},
        // Another's link as a directory on the way is followed, as the
        // system follows it for the shell.
        {{"-q", "-fshared/sub/own.h", "a.c"}, 0, kBanner + progress("a.c"),
         {{"victim/own.h", "file:" + quiet_file("  int a(void);\n")}}},
        {{"-aq", "-fshared/sub/made.h", "a.c"}, 0, kBanner + progress("a.c"),
         {{"victim/made.h", "file:" + quiet_file("  int a(void);\n")}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Sandbox box({{"a.c", kA}, {"victim/important.txt", "important\n"}, {"victim/own.h", kOldHeader}});
        std::string at = box.path();
        box.mkdir("shared");
        box.symlink("shared/proto.h", "../victim/important.txt");
        box.symlink("shared/new.h", "../victim/made.txt");
        box.symlink("shared/mine.h", "../victim/own.h");
        box.symlink("shared/sub", "../victim");
        ASSERT_EQ(lchown((at + "/shared/sub").c_str(), 1000, 1000), 0);
        ASSERT_EQ(lchown((at + "/shared/proto.h").c_str(), 1000, 1000), 0);
        ASSERT_EQ(lchown((at + "/shared/new.h").c_str(), 1000, 1000), 0);
        ASSERT_EQ(lchown((at + "/shared/mine.h").c_str(), 65534, 65534), 0);
        for (const char *mine : {"victim", "victim/important.txt", "victim/own.h"})
            ASSERT_EQ(chown((at + "/" + mine).c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod((at + "/shared").c_str(), 01777), 0);
        Args command = c.args;
        command.insert(command.begin(), PROTOSIFT_BINARY);
        std::string why;
        if ((command = as_nobody(box, command, why)).empty()) GTEST_SKIP() << why;
        // The shell's own redirection is refused too, or the setting does not act here.
        std::string shell = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c ': >> \"$0\"' '" +
                            at + "/shared/proto.h' 2>/dev/null";
        if (system(shell.c_str()) == 0) GTEST_SKIP() << "fs.protected_symlinks does not act on " << at;
        Snapshot before = snapshot(box);
        Result r = run_command(box, command);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        check_changes(before, snapshot(box), c.changed);
    }
}

// One of the test's FUSE file systems, `program`, mounted at `at` over the
// directory `source` for as long as this lives, given `option` if any.
#if defined(PROTOSIFT_SHORT_READ_FS) || defined(PROTOSIFT_STALLING_FS)
class FuseMount {
public:
    FuseMount(const char *program, const std::string &source, const std::string &at, const std::string &option = "")
        : at_(at) {
        struct stat below, here;
        if (stat(fs::path(at).parent_path().c_str(), &below) != 0) return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            if (option.empty())
                execl(program, program, source.c_str(), at.c_str(), static_cast<char *>(nullptr));
            else
                execl(program, program, option.c_str(), source.c_str(), at.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && pid_ > 0 && !mounted_; ++i) {
            mounted_ = stat(at.c_str(), &here) == 0 && here.st_dev != below.st_dev;
            if (!mounted_) usleep(10000);
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;  // it gave up
        }
    }
    ~FuseMount() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (mounted_) umount2(at_.c_str(), MNT_DETACH);  // should it have stayed
    }
    bool mounted() const { return mounted_; }

private:
    std::string at_;
    pid_t pid_ = -1;
    bool mounted_ = false;
};
#endif

// A file system that gives at most 4 KiB a read, as network and FUSE ones
// may: a read that gives less than asked is no end of the file, and every
// marker line arrives.
TEST(Trust, AReadThatGivesLessIsNoEnd) {
#ifndef PROTOSIFT_SHORT_READ_FS
    PROTOSIFT_MISSING("libfuse3-dev, to build the FUSE file systems");
#else
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
    Sandbox box({{"src/a.c", marker_lines(2000, "f")}});  // 36 KB: ten reads of 4 KiB
    box.mkdir("mnt");
    FuseMount mount(PROTOSIFT_SHORT_READ_FS, box.path() + "/src", box.path() + "/mnt");
    if (!mount.mounted()) GTEST_SKIP() << "the FUSE file system does not mount here";
    Result r = box.run({"-q", "-fout.h", "mnt/a.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + progress("a.c"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("out.h"), quiet_file(blanked(2000, "f")));
    r = box.run({"mnt/*.c"});
    EXPECT_EQ(r.out, kBanner + progress("a.c") + blanked(2000, "f"));
#endif
}

// A file system whose writes wait, as a hung network mount's do: no signal
// is held across a write, so SIGTERM ends the run at once, in an append as
// in a replace, and the header is left exactly as it was (an append cut
// back, though the signal came in the middle of its write).
TEST(Trust, AWriteThatWaitsHoldsNoSignal) {
#ifndef PROTOSIFT_STALLING_FS
    PROTOSIFT_MISSING("libfuse3-dev, to build the FUSE file systems");
#else
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
    for (const char *mode : {"-aq", "-q"}) {
        SCOPED_TRACE(mode);
        Sandbox box({{"a.c", kA}, {"src/out.h", kOldHeader}});
        box.mkdir("mnt");
        FuseMount mount(PROTOSIFT_STALLING_FS, box.path() + "/src", box.path() + "/mnt");
        if (!mount.mounted()) GTEST_SKIP() << "the FUSE file system does not mount here";
        Blocked run = start(box, {PROTOSIFT_BINARY, mode, "-fmnt/out.h", "a.c"});
        ASSERT_GT(run.pid, 0);
        EXPECT_TRUE(waits_in(run.pid, SYS_write)) << "it does not wait in its write";
        EXPECT_EQ(end_with(run, SIGTERM), SIGTERM);
        EXPECT_EQ(box.read("src/out.h"), kOldHeader);
        EXPECT_EQ(box.list(), (std::vector<std::string>{"a.c", "mnt/", "mnt/out.h", "src/", "src/out.h"}));
    }
#endif
}

// A file system whose closes wait, as a network mount's do while the close
// flushes to its server: no signal is held across a close, so SIGINT or
// SIGTERM ends the run at once whichever close waits. Until the new header
// is in place the old one stays (an append cut back); from then on the new
// one is whole. So too where the old file is written in place at the end
// (a rename refused, as a sticky directory refuses it), and where a failed
// run puts the disk right at its exit. No file of the run's own is left.
int refused_rename(const char *call) { return strcmp(call, "rename") == 0 ? EPERM : 0; }
int unread_listing(const char *call) { return strcmp(call, "readdir") == 0 ? EIO : 0; }

TEST(Trust, ACloseThatWaitsHoldsNoSignal) {
#ifndef PROTOSIFT_STALLING_FS
    PROTOSIFT_MISSING("libfuse3-dev, to build the FUSE file systems");
#else
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
    const std::string kNew = quiet_file("  int a(void);\n");
    const Args kReplace = {"-q", "-fmnt/out.h", "a.c"}, kAppend = {"-aq", "-fmnt/out.h", "a.c"},
               kFailed = {"-q", "-fmnt/out.h", "a.c", "in/*.c"};
    struct Case {
        const char *what;
        Args args;
        dos::fault_hook hook;  // null: the program itself, run from outside
        int flush;             // the close on the file system that waits, from the first
        std::string header;
    } cases[] = {
        {"the new file's stream, before the rename", kReplace, nullptr, 1, kOldHeader},
        {"the old header's, just after it", kReplace, nullptr, 2, kNew},
        {"the new header's own", kReplace, nullptr, 3, kNew},
        {"the append's stream, before it is committed", kAppend, nullptr, 1, kOldHeader},
        {"the append's own, once it is", kAppend, nullptr, 2, kOldHeader + kNew},
        {"the old header's, its rename refused", kReplace, refused_rename, 2, kOldHeader},
        {"the new file's, read back to be copied in", kReplace, refused_rename, 3, kNew},
        {"the new file's own, gone by then", kReplace, refused_rename, 4, kNew},
        {"the header's own, written in place", kReplace, refused_rename, 5, kNew},
        {"a failed run's new file, at the exit", kFailed, unread_listing, 1, kOldHeader},
        {"a failed run's stream, at the exit", kFailed, unread_listing, 2, kOldHeader},
    };
    for (const Case &c : cases)
        for (int sig : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(c.what) + ", " + strsignal(sig));
            Sandbox box({{"a.c", kA}, {"in/b.c", ";*int b(void);\n"}, {"src/out.h", kOldHeader}});
            box.mkdir("mnt");
            FuseMount mount(PROTOSIFT_STALLING_FS, box.path() + "/src", box.path() + "/mnt",
                            "--flush=" + std::to_string(c.flush));
            if (!mount.mounted()) GTEST_SKIP() << "the FUSE file system does not mount here";
            Args argv = c.args;
            argv.insert(argv.begin(), PROTOSIFT_BINARY);
            Blocked run = c.hook != nullptr ? start_seamed(box, c.hook, c.args) : start(box, argv);
            ASSERT_GT(run.pid, 0);
            EXPECT_TRUE(waits_in(run.pid, SYS_close)) << "it does not wait in its close";
            EXPECT_EQ(end_with(run, sig), sig);
            EXPECT_EQ(box.read("src/out.h"), c.header);
            EXPECT_EQ(box.list(),
                      (std::vector<std::string>{"a.c", "in/", "in/b.c", "mnt/", "mnt/out.h", "src/", "src/out.h"}));
        }
#endif
}

// The listings the run has begun (the seam's "alloc" comes first in each),
// and the one that is src's. The walk lists its patterns' directories in
// the patterns' order, whether it looks ahead or not.
std::atomic<int> listings{0}, src_listing{0};
// Which read of src's listing fails (1: the first), and the reads so far.
std::atomic<int> src_read{0}, src_reads{0};

int counting(const char *call) {
    if (strcmp(call, "alloc") == 0) ++listings;
    return 0;
}

// A directory whose listing a read error cuts short: the files listed
// before it are read, the error is reported after them, and the run fails,
// leaving a header named by -f as it was (an append cut back). A name
// looked up in such a listing is read all the same, as a wildcard's
// matches are, and the error follows its file.
TEST(Trust, ADirectoryReadErrorFailsTheRun) {
    const std::string kLeft = "Fatal error: Destination out.h left as it was: not every source was read.\n";
    const std::string big = marker_lines(20000, "big");  // enough for the header to reach the disk
    struct Case {
        Args args;
        std::string out;
        int src_listing;
        int read = 1;  // the read of src's listing that fails; the fourth comes after ".", ".." and b.c
    } cases[] = {
        {{"-q", "-fout.h", "big.c", "src/*.c", "a.c"}, kBanner + progress("big.c") + progress("a.c") + kLeft, 2},
        {{"-aq", "-fout.h", "big.c", "src/*.c", "a.c"}, kBanner + progress("big.c") + progress("a.c") + kLeft, 2},
        {{"-q", "src/*.c", "a.c"}, kBanner + progress("a.c") + "  int a(void);\n", 1},
        {{"-q", "-fout.h", "big.c", "src/b.c", "a.c"},
         kBanner + progress("big.c") + progress("b.c") + progress("a.c") + kLeft, 2, 4},
        {{"-q", "src/b.c", "src/B.C", "a.c"},
         kBanner + progress("b.c") + "  int b(void);\n" + progress("b.c") + "  int b(void);\n" + progress("a.c") +
             "  int a(void);\n",
         1, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        Sandbox box({{"a.c", kA}, {"big.c", big}, {"src/b.c", ";*int b(void);\n"}, {"out.h", kOldHeader}});
        Snapshot before = snapshot(box);
        listings = 0;
        src_listing = c.src_listing;
        src_read = c.read;
        src_reads = 0;
        capture::Child r = run_seamed(
            box,
            [](const char *call) {
                return counting(call) == 0 && strcmp(call, "readdir") == 0 && listings == src_listing &&
                               ++src_reads == src_read
                           ? EIO
                           : 0;
            },
            c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "Can't read directory SRC.\n");
        EXPECT_EQ(snapshot(box), before);
    }
}

// A directory whose listing cannot be opened at all: only one that may be
// searched but not read (EACCES) is taken for one whose names are still
// there to be looked up. Any other failure (no descriptor left, an I/O
// error) is a directory that could not be read, and fails the run as a
// listing cut short does; no memory for it ends the run as anywhere else.
// The listings the run opens are counted, in the patterns' order (whether
// the walk looks ahead or not), and those from `first` to `last` fail.
int listing_error = 0;
std::atomic<int> opened{0}, fail_first{0}, fail_last{0};

int failing_opendir(const char *call) {
    if (strcmp(call, "opendir") != 0) return 0;
    int n = ++opened;
    return n >= fail_first && n <= fail_last ? listing_error : 0;
}

TEST(Trust, ADirectoryWhoseListingCannotBeOpenedFailsTheRun) {
    const std::string kLeft = "Fatal error: Destination out.h left as it was: not every source was read.\n";
    const std::string kUnread = "Can't read directory SRC.\n";
    // first, last: the listings that fail, src's. No memory or no
    // descriptor fails every one from src's on: a listing that failed while
    // the walk looked ahead is made again in its turn, and one short of
    // descriptors again once what is held ahead is given back.
    struct Case {
        int error, first, last;
        Args args;
        int status;
        std::string out, err;
    } cases[] = {
        {EMFILE, 2, 99, {"-q", "-fout.h", "big.c", "src/*.c"}, 1, kBanner + progress("big.c") + kLeft, kUnread},
        {ENFILE, 2, 99, {"-aq", "-fout.h", "big.c", "src/*.c"}, 1, kBanner + progress("big.c") + kLeft, kUnread},
        {EIO, 1, 1, {"-q", "-fout.h", "src/b.c"}, 1, kBanner + kLeft, kUnread},
        {EIO, 1, 1, {"-q", "src/*.c", "a.c"}, 1, kBanner + progress("a.c") + "  int a(void);\n", kUnread},
        {ENOMEM, 2, 99, {"-aq", "-fout.h", "big.c", "src/*.c", "a.c"}, 1,
         kBanner + progress("big.c") + "Fatal error: Out of memory.\n", ""},
        // Searched but not read: the name is looked up, the wildcard finds nothing.
        {EACCES, 1, 2, {"-q", "src/b.c", "src/*.c"}, 0, kBanner + progress("b.c") + "  int b(void);\n",
         "No Such Files src/*.c.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(strerror(c.error)) + ": " + c.args[0] + " " + c.args[1]);
        Sandbox box({{"a.c", kA}, {"big.c", marker_lines(20000, "big")}, {"src/b.c", ";*int b(void);\n"},
                     {"out.h", kOldHeader}});
        Snapshot before = snapshot(box);
        listing_error = c.error;
        opened = 0;
        fail_first = c.first;
        fail_last = c.last;
        capture::Child r = run_seamed(box, failing_opendir, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(snapshot(box), before);
    }
}

// The same from outside, with the system's own call failing on its second
// turn: the files of its first are read, the rest are not.
TEST(Trust, AFailingGetdentsFailsTheRun) {
    if (getenv("PROTOSIFT_TEST_WRAPPER") != nullptr) GTEST_SKIP() << "strace would trace the checker";
    if (access("/usr/bin/strace", X_OK) != 0) PROTOSIFT_MISSING("strace");
    Files files;
    for (int i = 0; i < 3000; ++i) files.push_back({"src/f" + std::to_string(10000 + i) + ".c", kA});
    files.push_back({"out.h", kOldHeader});
    Sandbox box(files);
    Snapshot before = snapshot(box);
    Options sh;
    sh.binary = "/bin/sh";
    sh.argv0 = "sh";
    sh.env = {"ASAN_OPTIONS=detect_leaks=0:exitcode=97"};  // the leak checker cannot work under ptrace
    Result r = box.run({"-c", "exec strace -qq -o /dev/null -e inject=getdents64:error=EIO:when=2 \"$@\"", "sh",
                        PROTOSIFT_BINARY, "-q", "-fout.h", "src/*.c"},
                       sh);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't read directory SRC.\n");
    const std::string left = "Fatal error: Destination out.h left as it was: not every source was read.\n";
    ASSERT_GE(r.out.size(), left.size());
    EXPECT_EQ(r.out.substr(r.out.size() - left.size()), left);
    // The banner's three lines and the last one aside, a progress line per file read.
    size_t read = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')) - 4;
    EXPECT_GT(read, 0u);
    EXPECT_LT(read, 3000u);
    EXPECT_EQ(snapshot(box), before);
}

// No memory left while the walk runs: the run ends as any failure does, with
// a message and status 1, the old header kept, an append cut back, and no
// file of its own left.
TEST(Trust, OutOfMemoryEndsTheRunCleanly) {
    const std::string big = marker_lines(20000, "big");
    for (const char *mode : {"-q", "-aq"}) {
        SCOPED_TRACE(mode);
        Sandbox box({{"a.c", kA}, {"big.c", big}, {"src/b.c", ";*int b(void);\n"}, {"out.h", kOldHeader}});
        Snapshot before = snapshot(box);
        // Every listing from src's on: one that failed while the walk
        // looked ahead fails again in its turn.
        listings = 0;
        capture::Child r = run_seamed(
            box, [](const char *call) { return counting(call) == 0 && strcmp(call, "alloc") == 0 && listings >= 2 ? ENOMEM : 0; },
            {mode, "-fout.h", "big.c", "src/*.c", "a.c"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner + progress("big.c") + "Fatal error: Out of memory.\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(snapshot(box), before);
    }
}

// A source that shrinks while it is read (another program rewrites it):
// its read finds the end before the size it had when it was opened, so it
// was not read whole, and the run fails as for a read error. Reads of at
// most 4 KiB, so that the cut comes between two of them.
const std::string kShrinking = marker_lines(2000, "s");
const size_t kShrunk = marker_lines(500, "s").size() + 5;  // within a line: ";*int"

int shrink_once(const char *call) {
    static bool cut = false;
    if (strcmp(call, "read") != 0) return 0;
    if (!cut) cut = truncate("shrink.c", static_cast<off_t>(kShrunk)) == 0;
    return 4096;
}

TEST(Trust, ASourceThatShrinksWhileReadFailsTheRun) {
    struct Case {
        Args args;
        std::string out;
    } cases[] = {
        {{"-q", "-fout.h", "shrink.c", "a.c"},
         kBanner + progress("shrink.c") + progress("a.c") +
             "Fatal error: Destination out.h left as it was: not every source was read.\n"},
        {{"-q", "shrink.c", "a.c"},
         kBanner + progress("shrink.c") + blanked(500, "s") + "  int\n" + progress("a.c") + "  int a(void);\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        Sandbox box({{"a.c", kA}, {"shrink.c", kShrinking}, {"out.h", kOldHeader}});
        capture::Child r = run_seamed(box, shrink_once, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "Can't read shrink.c.\n");
        EXPECT_EQ(box.read("out.h"), kOldHeader);
        EXPECT_EQ(box.read("shrink.c").size(), kShrunk);
        EXPECT_EQ(box.list(), (std::vector<std::string>{"a.c", "out.h", "shrink.c"}));
    }
}

// A source the user may not open: the walk reports it and goes on, and
// the run fails with the header left as it was. Run as an unprivileged
// user, since root opens any file.
TEST(Trust, ASourceThatCannotBeOpenedFailsTheRun) {
    Sandbox box({{"a.c", kA}, {"b.c", ";*int b(void);\n"}, {"c.c", ";*int c(void);\n"}, {"out.h", kOldHeader}});
    Args tool = {PROTOSIFT_BINARY};
    std::string why;
    if (geteuid() == 0) {
        if ((tool = as_nobody(box, tool, why)).empty()) GTEST_SKIP() << why;
        ASSERT_EQ(chmod(box.path().c_str(), 0777), 0);
        ASSERT_EQ(chmod((box.path() + "/out.h").c_str(), 0666), 0);
    }
    ASSERT_EQ(chmod((box.path() + "/b.c").c_str(), 0), 0);
    auto as = [&](Args args) {
        args.insert(args.begin(), tool.begin(), tool.end());
        return run_command(box, args);
    };
    const std::string walked = kBanner + progress("a.c") + progress("b.c") + progress("c.c");
    for (const char *mode : {"-q", "-aq"}) {
        SCOPED_TRACE(mode);
        Result r = as({mode, "-fout.h", "*.c"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, walked + "Fatal error: Destination out.h left as it was: not every source was read.\n");
        EXPECT_EQ(r.err, "Can't open b.c.\n");
        EXPECT_EQ(box.read("out.h"), kOldHeader);
    }
    Result console = as({"*.c"});
    EXPECT_EQ(console.status, 1);
    EXPECT_EQ(console.out, kBanner + progress("a.c") + "  int a(void);\n" + progress("b.c") + progress("c.c") +
                               "  int c(void);\n");
    EXPECT_EQ(console.err, "Can't open b.c.\n");
    EXPECT_EQ(box.list(), (std::vector<std::string>{"a.c", "b.c", "c.c", "out.h"}));
}

// A link among the sources whose target cannot be looked at (it lies in a
// directory the user may not search) matched all the same: a source that
// could not be opened, not one that is not there, whether the host's
// listing gave its type or not. Dangling links and loops are still passed
// over. Run as an unprivileged user, since root looks anywhere.
TEST(Trust, ALinkThatCannotBeFollowedFailsTheRun) {
    Sandbox box({{"src/a.c", kA}, {"priv/p.c", ";*int p(void);\n"}, {"out.h", kOldHeader}});
    box.symlink("src/p.c", "../priv/p.c");
    box.symlink("src/gone.c", "nowhere.c");
    box.symlink("src/self.c", "self.c");
    Args tool = {PROTOSIFT_BINARY};
    std::string why;
    if (geteuid() == 0) {
        if ((tool = as_nobody(box, tool, why)).empty()) GTEST_SKIP() << why;
        ASSERT_EQ(chmod(box.path().c_str(), 0777), 0);
        ASSERT_EQ(chmod((box.path() + "/out.h").c_str(), 0666), 0);
    }
    ASSERT_EQ(chmod((box.path() + "/priv").c_str(), 0), 0);
    const std::string kLeft = "Fatal error: Destination out.h left as it was: not every source was read.\n";
    struct Case {
        Args args;
        std::string out;
    } cases[] = {
        {{"-q", "-fout.h", "src/*.c"}, kBanner + progress("a.c") + progress("p.c") + kLeft},
        {{"-aq", "-fout.h", "src/p.c"}, kBanner + progress("p.c") + kLeft},
        {{"src/*.c"}, kBanner + progress("a.c") + "  int a(void);\n" + progress("p.c")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Args command = tool;
        command.insert(command.end(), c.args.begin(), c.args.end());
        Result r = run_command(box, command);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "Can't open p.c.\n");
        EXPECT_EQ(box.read("out.h"), kOldHeader);
    }
    chmod((box.path() + "/priv").c_str(), 0755);
    EXPECT_EQ(box.list(), (std::vector<std::string>{"out.h", "priv/", "priv/p.c", "src/", "src/a.c", "src/gone.c",
                                                    "src/p.c", "src/self.c"}));
}

}  // namespace
