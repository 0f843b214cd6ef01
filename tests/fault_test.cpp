// Bad input and faults, end to end: for each, the exact console bytes, the
// exit status, and that nothing but the destination changed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

#include "cli.h"
#include "fixture.h"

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

        // Patterns at the length limit.
        {"a pattern of 255 characters",
         [](const Sandbox &box) { box.write("sub/" + std::string(249, 'n') + ".c", kA); },
         {"-q", "-fout.h", "sub/" + std::string(249, 'n') + ".c"}, 0,
         kBanner + progress(std::string(249, 'n') + ".c"), "", "out.h", "  int a(void);\n"},
        {"a pattern of 256 characters",
         [](const Sandbox &box) {
             box.write("sub/" + std::string(250, 'n') + ".c", kA);
             a_c(box);
         },
         {"-q", "-fout.h", "sub/" + std::string(250, 'n') + ".c", "a.c"}, 0, kBanner + progress("a.c"),
         "Pattern too long sub/" + std::string(250, 'n') + ".c.\n", "out.h", "  int a(void);\n"},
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
// takes three, the start directory one), a run still reads every source.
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
    Result r = run_in_shell(box, "for fd in 3 4 5 6 7 8 9; do eval \"exec $fd>&-\"; done; ulimit -n 8 && exec $tool \"$@\"",
                            {"-q", "-fout.h", "*.c"}, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("out.h"), quiet_file(body));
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

// The tool started with its standard output in a pipe nobody reads: it
// blocks writing progress lines while its destination is open. Started here
// rather than by the harness's shell, which would start it with SIGINT and
// SIGQUIT ignored, as a shell starts a job in the background.
struct Blocked {
    pid_t pid = -1;
    int pipe = -1;  // the reading end
};

Blocked start_blocked(const Sandbox &box, std::vector<std::string> args) {
    Blocked run;
    args.insert(args.begin(), PROTOSIFT_BINARY);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return run;
    fflush(nullptr);
    run.pid = fork();
    if (run.pid == 0) {
        if (dup2(pipe_fds[1], 1) < 0 || chdir(box.path().c_str()) != 0) _exit(126);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        alarm(30);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    run.pipe = pipe_fds[0];
    // Until the pipe is full: the program is then inside its walk.
    for (int i = 0; i < 200; ++i) {
        int queued = 0;
        if (ioctl(run.pipe, FIONREAD, &queued) == 0 && queued >= 60000) break;
        usleep(10000);
    }
    return run;
}

std::vector<std::string> many_times(const char *name, int n) {
    std::vector<std::string> names(static_cast<size_t>(n), name);
    return names;
}

TEST(Trust, SignalDuringARunKeepsTheOldHeader) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        Sandbox box({{"a.c", kA}, {"out.h", kOldHeader}});
        Snapshot before = snapshot(box);
        std::vector<std::string> args = many_times("a.c", 20000);
        args.insert(args.begin(), "-fout.h");
        Blocked run = start_blocked(box, args);
        ASSERT_GT(run.pid, 0);
        if (sig == SIGPIPE)
            close(run.pipe);  // the reader goes away: the next write raises it
        else
            kill(run.pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(run.pid, &status, 0), run.pid);
        if (sig != SIGPIPE) close(run.pipe);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(snapshot(box), before);
    }
}

// An append that is taken back takes only its own: a run that appended to
// the same file meanwhile, and said so, keeps its header there.
TEST(Trust, AnAppendTakenBackLeavesAnotherRunsAppend) {
    Sandbox box({{"a.c", kA}, {"b.c", ";*int b(void);\n"}, {"log.h", kOldHeader}});
    std::vector<std::string> args = many_times("a.c", 20000);
    args.insert(args.begin(), {"-aq", "-flog.h"});
    Blocked first = start_blocked(box, args);
    ASSERT_GT(first.pid, 0);
    EXPECT_EQ(box.run({"-aq", "-flog.h", "b.c"}).status, 0);
    kill(first.pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(first.pid, &status, 0), first.pid);
    close(first.pipe);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(box.read("log.h"), kOldHeader + quiet_file("  int b(void);\n"));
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

// A directory where the user may not make files, holding a header the user
// may write: the header is made in TMPDIR and copied in at the end, so the
// file is read as it was until then (a source is never emptied before it
// is read) and keeps its inode. A header the user may not write is never
// replaced. As root, run as an unprivileged user.
TEST(Trust, ProtectedDestinations) {
    struct Case {
        const char *what;
        Args args;
        int status;
        std::string out;
        const char *dest;
        std::string dest_after;  // empty: as it was
        bool needs_root;         // a file of another user's in a sticky directory
    } cases[] = {
        {"a header is replaced in place", {"-q", "-fclosed/out.h", "closed/a.c"}, 0, kBanner + progress("a.c"),
         "closed/out.h", quiet_file("  int a(void);\n"), false},
        {"a source named as destination is refused, not emptied", {"-q", "-fclosed/a.c", "closed/*.c"}, 1,
         kBanner + progress("a.c") + "Fatal error: Destination closed/a.c is also a source.\n", "closed/a.c", "",
         false},
        {"another user's header in a sticky directory", {"-q", "-fsticky/out.h", "closed/a.c"}, 0,
         kBanner + progress("a.c"), "sticky/out.h", quiet_file("  int a(void);\n"), true},
        {"a read-only header stays, though its directory would let it go", {"-q", "-fopen/ro.h", "closed/a.c"}, 1,
         kBanner + "Fatal error: Can't open destination open/ro.h.\n", "open/ro.h", "", false},
    };
    bool root = geteuid() == 0;
    if (root && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to run as another user";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !root) continue;
        Sandbox box({{"closed/a.c", kA},
                     {"closed/out.h", kOldHeader},
                     {"sticky/out.h", kOldHeader},
                     {"open/ro.h", kOldHeader},
                     {"tmp/.keep", ""}});
        std::string at = box.path();
        Options as_user;
        as_user.env = {"TMPDIR=" + at + "/tmp"};
        Args args = c.args;
        ASSERT_EQ(chmod((at + "/tmp").c_str(), 01777), 0);
        ASSERT_EQ(chmod((at + "/open").c_str(), 0777), 0);
        ASSERT_EQ(chmod((at + "/open/ro.h").c_str(), 0444), 0);
        if (root) {
            as_user.binary = "/usr/bin/setpriv";
            args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", PROTOSIFT_BINARY});
            ASSERT_EQ(chmod(fs::path(at).parent_path().c_str(), 0755), 0);
            ASSERT_EQ(chmod(at.c_str(), 0755), 0);
            ASSERT_EQ(chown((at + "/closed/out.h").c_str(), 65534, 65534), 0);
            ASSERT_EQ(chown((at + "/closed/a.c").c_str(), 65534, 65534), 0);
            ASSERT_EQ(chown((at + "/open/ro.h").c_str(), 65534, 65534), 0);
            ASSERT_EQ(chmod((at + "/sticky/out.h").c_str(), 0666), 0);
            ASSERT_EQ(chmod((at + "/sticky").c_str(), 01777), 0);
        }
        ASSERT_EQ(chmod((at + "/closed").c_str(), 0555), 0);
        struct stat old;
        ASSERT_EQ(stat((at + "/" + c.dest).c_str(), &old), 0);
        std::string before = box.read(c.dest);
        Result r = box.run(args, as_user);
        chmod((at + "/closed").c_str(), 0755);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.read(c.dest), c.dest_after.empty() ? before : c.dest_after);
        struct stat now;
        ASSERT_EQ(stat((at + "/" + c.dest).c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, old.st_ino);
        EXPECT_EQ(box.list(), (std::vector<std::string>{"closed/", "closed/a.c", "closed/out.h", "open/", "open/ro.h",
                                                        "sticky/", "sticky/out.h", "tmp/", "tmp/.keep"}));
    }
}

// A directory that can be searched but not listed: a name without
// wildcards is still found. Run as an unprivileged user, since root lists
// any directory.
TEST(Trust, NameFoundInADirectoryThatCannotBeListed) {
    Sandbox box({{"sub/b.c", ";*int b(void);\n"}});
    Options as_user;
    Args args = {"sub/b.c", "sub/*.c"};
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to run as another user";
        as_user.binary = "/usr/bin/setpriv";
        args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", PROTOSIFT_BINARY});
        ASSERT_EQ(chmod(fs::path(box.path()).parent_path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(box.path().c_str(), 0755), 0);
    }
    ASSERT_EQ(chmod((box.path() + "/sub").c_str(), 0311), 0);
    Result r = box.run(args, as_user);
    chmod((box.path() + "/sub").c_str(), 0755);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + progress("b.c") + "  int b(void);\n");
    EXPECT_EQ(r.err, "No Such Files sub/*.c.\n");
}

// A source the user may not open: the walk reports it and goes on, and
// the run fails with the header left as it was. Run as an unprivileged
// user, since root opens any file.
TEST(Trust, ASourceThatCannotBeOpenedFailsTheRun) {
    Sandbox box({{"a.c", kA}, {"b.c", ";*int b(void);\n"}, {"c.c", ";*int c(void);\n"}, {"out.h", kOldHeader}});
    Options as_user;
    Args user;
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to run as another user";
        as_user.binary = "/usr/bin/setpriv";
        user = {"--reuid=65534", "--regid=65534", "--clear-groups", PROTOSIFT_BINARY};
        ASSERT_EQ(chmod(fs::path(box.path()).parent_path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(box.path().c_str(), 0777), 0);
        ASSERT_EQ(chmod((box.path() + "/out.h").c_str(), 0666), 0);
    }
    ASSERT_EQ(chmod((box.path() + "/b.c").c_str(), 0), 0);
    auto as = [&](Args args) {
        args.insert(args.begin(), user.begin(), user.end());
        return box.run(args, as_user);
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

}  // namespace
