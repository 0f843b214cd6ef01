// The host layer against the real file system: wildcard matching, directory
// search, drive and directory services, rename, text streams and console
// buffering. Every test runs in a temporary directory of its own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dos.h"
#include "listing.h"
#include "scratch.h"

using namespace std::string_literals;

namespace {

using scratch::host_cwd;
using scratch::read_raw;
using scratch::write_raw;

// The form the layer reports a host directory in.
std::string dos_form(const std::string &host) {
    std::string s = "C:" + host;
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

class PlatformTest : public ::testing::Test {
protected:
    scratch::Dir tmp_{"platform_test"};

    void enter_tmp() { ASSERT_EQ(::chdir(tmp_.path().c_str()), 0); }
};

bool exists(const char *name) {
    struct stat st;
    return lstat(name, &st) == 0;
}

// Every name in the current directory, dot-names included.
std::vector<std::string> names_here() {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(".")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Everything a text stream yields, byte by byte; then a second attempt after
// clearerr must still find nothing.
std::string read_text(const std::string &name, bool *stays_ended = nullptr) {
    FILE *f = dos::fopen(name.c_str(), "r");
    if (f == nullptr) return "<null>";
    std::string out;
    int c;
    while ((c = fgetc(f)) != EOF) out += static_cast<char>(c);
    clearerr(f);
    if (stays_ended) *stays_ended = fgetc(f) == EOF;
    fclose(f);
    return out;
}

std::vector<std::string> find_all(const char *spec, int attrib = 0) {
    std::vector<std::string> names;
    dos::ffblk block;
    for (int rc = dos::findfirst(spec, &block, attrib); rc == 0 && names.size() < 10000;
         rc = dos::findnext(&block))
        names.push_back(block.ff_name);
    return names;
}

// --- Wildcards ---

TEST_F(PlatformTest, WildmatchTable) {
    struct Case {
        const char *pattern, *name;
        bool match;
    } cases[] = {
        {"*", "foo.c", true},
        {"*", "a.b.c", true},
        {"a*", "a", true},  // '*' also matches nothing
        {"*a", "a", true},
        {"f*o", "fo", true},
        {"*.c", "foo.c", true},
        {"*.c", "a.b.c", true},  // '*' crosses dots
        {"*.c", "foo.h", false},
        {"*.c", "foo.cc", false},
        {"*c", "a.c", true},
        {"?", "a", true},
        {"?", "", false},
        {"?", "ab", false},
        {"f?o.c", "foo.c", true},
        {"f?o.c", "fo.c", false},
        {"??.c", "a.c", false},
        {"?.c", ".c", false},
        {"a?c", "a.c", true},  // '?' matches a dot
        {"FOO.C", "foo.c", true},
        {"foo.c", "FOO.C", true},
        {"*.C", "Bar.c", true},
        {"\xc4.c", "\xe4.c", false},  // only ASCII letters fold
        {"\xc4.c", "\xc4.c", true},
        {"[", "[", true},
        {"*.*", "makefile", true},
        {"*.*", "a.b", true},
        {"*.*", "a.b.c", true},
        {"x.*", "x", true},
        {"X.*", "x", true},
        {"x.*", "x.", true},
        {"x.*", "x.c", true},
        {"x.*", "x.c.d", true},
        {"x.*", "xy", false},
        {"x.*", "y", false},
        {"x?.*", "xy", true},
        {"x?.*", "x", false},
        {"a.*", "b.c", false},
        {"x.*c", "x", false},  // only a trailing ".*" may match nothing
        {"[a]", "a", false},  // no brackets
        {"[a]", "[a]", true},
        {"[a-z]*", "b.c", false},
        {"\\*", "*", false},  // no escapes
        {"\\*", "\\ab", true},
        {"a", "ab", false},
        {"ab", "a", false},
        {"", "", true},
        {"", "a", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dos::wildmatch(c.pattern, c.name), c.match)
            << '"' << c.pattern << "\" vs \"" << c.name << '"';
}

TEST_F(PlatformTest, WildmatchPathologicalPatternEnds) {
    // Backtracking over every split of the stars would never finish here.
    std::string name(5000, 'a');
    EXPECT_FALSE(dos::wildmatch("*a*a*a*b", name.c_str()));
    EXPECT_FALSE(dos::wildmatch("*a*a*a*a*a*a*b*", name.c_str()));
    name += 'b';
    EXPECT_TRUE(dos::wildmatch("*a*a*a*b", name.c_str()));
}

// --- Directory search ---

TEST_F(PlatformTest, FindReportsByteOrder) {
    const std::vector<std::string> names = {"b.c", "B.c",  "a.c",  "_x.c",         "Z.c",
                                            "a.C", "10.c", "9.c",  "\xc3\xa9.c",   "~.c"};
    for (const auto &n : names) write_raw(n, "");
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());  // unsigned bytes: é last
    ASSERT_EQ(expected.back(), "\xc3\xa9.c");
    EXPECT_EQ(find_all("*.c"), expected);
}

TEST_F(PlatformTest, FindYieldsOnlyRegularFilesAndLinksToThem) {
    write_raw("f.c", "12345");
    ASSERT_EQ(mkdir("d.c", 0755), 0);
    ASSERT_EQ(mkfifo("p.c", 0644), 0);
    ASSERT_EQ(symlink("nowhere", "dangle.c"), 0);
    ASSERT_EQ(symlink("f.c", "link.c"), 0);
    ASSERT_EQ(symlink("d.c", "dlink.c"), 0);
    write_raw(".hidden.c", "");
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "s.c");
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    EXPECT_EQ(find_all("*.c"), (std::vector<std::string>{"f.c", "link.c"}));
    EXPECT_EQ(find_all("*"), (std::vector<std::string>{"f.c", "link.c"}));

    dos::ffblk block;
    ASSERT_EQ(dos::findfirst("link.c", &block, 0), 0);
    EXPECT_EQ(block.ff_fsize, 5);  // the target's status
    EXPECT_EQ(block.ff_attrib & dos::FA_DIREC, 0);

    // A search for names alone takes the listing's word for the type of all
    // but links: the same names, and directories still known as such.
    for (int attrib : {0, +dos::FA_DIREC, +dos::FA_HIDDEN, dos::FA_DIREC | dos::FA_HIDDEN}) {
        SCOPED_TRACE(attrib);
        EXPECT_EQ(find_all("*", attrib | dos::FA_NAMES), find_all("*", attrib));
        for (const char *name : {"f.c", "link.c", "d.c", "dlink.c"}) {
            SCOPED_TRACE(name);
            dos::ffblk plain, names;
            int found = dos::findfirst(name, &plain, attrib);
            ASSERT_EQ(dos::findfirst(name, &names, attrib | dos::FA_NAMES), found);
            if (found == 0) {
                EXPECT_EQ(names.ff_attrib & dos::FA_DIREC, plain.ff_attrib & dos::FA_DIREC);
            }
        }
    }
    close(sock);
}

TEST_F(PlatformTest, FindAttributesAddDirectoriesAndHiddenNames) {
    write_raw("f", "");
    ASSERT_EQ(mkdir("sub", 0755), 0);
    write_raw(".rc", "");

    auto with_dirs = find_all("*", dos::FA_DIREC);
    EXPECT_NE(std::find(with_dirs.begin(), with_dirs.end(), "sub"), with_dirs.end());
    EXPECT_NE(std::find(with_dirs.begin(), with_dirs.end(), "f"), with_dirs.end());
    EXPECT_EQ(std::find(with_dirs.begin(), with_dirs.end(), ".rc"), with_dirs.end());

    auto with_hidden = find_all("*", dos::FA_HIDDEN);
    EXPECT_NE(std::find(with_hidden.begin(), with_hidden.end(), ".rc"), with_hidden.end());
    EXPECT_EQ(std::find(with_hidden.begin(), with_hidden.end(), "sub"), with_hidden.end());

    dos::ffblk block;
    ASSERT_EQ(dos::findfirst("sub", &block, dos::FA_DIREC), 0);
    EXPECT_NE(block.ff_attrib & dos::FA_DIREC, 0);
}

TEST_F(PlatformTest, FindIgnoresCaseAndReportsNamesAsStored) {
    write_raw("foo.c", "");
    write_raw("Bar.C", "");
    write_raw("baz.h", "");
    EXPECT_EQ(find_all("*.C"), (std::vector<std::string>{"Bar.C", "foo.c"}));
    EXPECT_EQ(find_all("FOO.C"), (std::vector<std::string>{"foo.c"}));
    EXPECT_EQ(find_all("bar.c"), (std::vector<std::string>{"Bar.C"}));
    EXPECT_EQ(find_all("C:*.h"), (std::vector<std::string>{"baz.h"}));
    EXPECT_EQ(find_all("c:B*"), (std::vector<std::string>{"Bar.C", "baz.h"}));
}

TEST_F(PlatformTest, FindFillsSizeTimeAndDate) {
    struct Case {
        int year, month, day, hour, minute, second;
        unsigned short ftime, fdate;
    } cases[] = {
        {2021, 3, 14, 15, 26, 53, (15 << 11) | (26 << 5) | 26, (41 << 9) | (3 << 5) | 14},
        {1999, 12, 31, 23, 59, 58, (23 << 11) | (59 << 5) | 29, (19 << 9) | (12 << 5) | 31},
        {1980, 1, 1, 0, 0, 0, 0, (0 << 9) | (1 << 5) | 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.year);
        write_raw("f.txt", std::string(1234, 'x'));
        struct tm tm = {};
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.month - 1;
        tm.tm_mday = c.day;
        tm.tm_hour = c.hour;
        tm.tm_min = c.minute;
        tm.tm_sec = c.second;
        tm.tm_isdst = -1;
        struct timeval tv[2] = {{mktime(&tm), 0}, {mktime(&tm), 0}};
        ASSERT_EQ(utimes("f.txt", tv), 0);

        dos::ffblk block;
        ASSERT_EQ(dos::findfirst("F.TXT", &block, 0), 0);
        EXPECT_STREQ(block.ff_name, "f.txt");
        EXPECT_EQ(block.ff_fsize, 1234);
        EXPECT_EQ(block.ff_attrib & dos::FA_DIREC, 0);
        EXPECT_EQ(block.ff_ftime, c.ftime);
        EXPECT_EQ(block.ff_fdate, c.fdate);
    }
}

TEST_F(PlatformTest, FindReportsLongNamesWhole) {
    const std::string longest = std::string(NAME_MAX - 2, 'n') + ".c";
    write_raw(longest, "");
    write_raw("a_rather_long_name.source", "");
    EXPECT_EQ(find_all("*.c"), std::vector<std::string>{longest});
    EXPECT_EQ(find_all("*.SOURCE"), std::vector<std::string>{"a_rather_long_name.source"});
}

TEST_F(PlatformTest, FindListsTheDirectoryWhenTheSearchStarts) {
    write_raw("a.c", "");
    write_raw("c.c", "");
    dos::ffblk block;
    ASSERT_EQ(dos::findfirst("*.c", &block, 0), 0);
    EXPECT_STREQ(block.ff_name, "a.c");
    write_raw("b.c", "");
    write_raw("d.c", "");
    ASSERT_EQ(dos::findnext(&block), 0);
    EXPECT_STREQ(block.ff_name, "c.c");
    EXPECT_NE(dos::findnext(&block), 0);
    EXPECT_NE(dos::findnext(&block), 0);  // stays ended
}

TEST_F(PlatformTest, FindFailsWhenNothingMatches) {
    dos::ffblk block;
    EXPECT_NE(dos::findfirst("*.c", &block, 0), 0);  // empty directory
    write_raw("a.h", "");
    ASSERT_EQ(mkdir("sub.c", 0755), 0);
    EXPECT_NE(dos::findfirst("*.c", &block, 0), 0);
    EXPECT_NE(dos::findfirst("a.h?", &block, 0), 0);
}

// --- Drive ---

// A listing that a read error cuts short: the names read before it still
// come, then the end tells the error, not ENOENT; such a listing is never
// kept, so the next search reads the directory again.
TEST_F(PlatformTest, FindTellsAListingCutShort) {
    for (const char *name : {"a.c", "b.c", "c.c", "d.c"}) write_raw(name, "");
    time_t settle = dos::listing_settle;
    dos::listing_settle = -1;  // every whole listing kept at once
    static int calls;
    calls = 0;
    dos::inject_fault = [](const char *call) { return strcmp(call, "readdir") == 0 && ++calls == 4 ? EIO : 0; };
    std::vector<std::string> names;
    dos::ffblk block;
    for (int rc = dos::findfirst("*.c", &block, 0); rc == 0; rc = dos::findnext(&block)) names.push_back(block.ff_name);
    int err = errno;
    dos::inject_fault = nullptr;
    EXPECT_EQ(err, EIO);
    EXPECT_LE(names.size(), 3u);  // three reads, "." and ".." among them
    EXPECT_GE(names.size(), 1u);
    EXPECT_EQ(find_all("*.c"), (std::vector<std::string>{"a.c", "b.c", "c.c", "d.c"}));
    EXPECT_NE(dos::findfirst("*.h", &block, 0), 0);
    EXPECT_EQ(errno, ENOENT);  // listed to its end
    dos::listing_settle = settle;
}

TEST_F(PlatformTest, OneDriveC) {
    EXPECT_EQ(dos::getdisk(), 2);
    dos::setdisk(2);
    EXPECT_EQ(dos::getdisk(), 2);
    dos::setdisk(0);
    EXPECT_EQ(dos::getdisk(), 2);
    dos::setdisk(3);
    EXPECT_EQ(dos::getdisk(), 2);
}

// --- Current directory ---

TEST_F(PlatformTest, GetcwdGivesDosForm) {
    std::string cwd;
    ASSERT_TRUE(dos::getcwd(cwd));
    EXPECT_EQ(cwd, dos_form(tmp_.path()));
    if (tmp_.path().rfind("/tmp/", 0) == 0) {
        EXPECT_EQ(cwd.rfind("C:\\tmp\\platform_test.", 0), 0u);
    }

    ASSERT_EQ(::chdir("/"), 0);
    ASSERT_TRUE(dos::getcwd(cwd));
    EXPECT_EQ(cwd, "C:\\");
    EXPECT_EQ(dos::chdir(dos_form(tmp_.path()).c_str()), 0);  // back from the root
    EXPECT_EQ(host_cwd(), tmp_.path());
}

TEST_F(PlatformTest, ChdirRoundTrip) {
    ASSERT_EQ(mkdir("a", 0755), 0);
    ASSERT_EQ(mkdir("a/b", 0755), 0);
    std::string start, inner;
    ASSERT_TRUE(dos::getcwd(start));
    ASSERT_EQ(dos::chdir("a/b"), 0);
    ASSERT_TRUE(dos::getcwd(inner));
    EXPECT_EQ(inner, start + "\\a\\b");
    ASSERT_EQ(dos::chdir(start.c_str()), 0);
    EXPECT_EQ(host_cwd(), tmp_.path());
    ASSERT_EQ(dos::chdir(inner.c_str()), 0);
    EXPECT_EQ(host_cwd(), tmp_.path() + "/a/b");
    ASSERT_EQ(dos::chdir("C:\\"), 0);
    EXPECT_EQ(host_cwd(), "/");
}

TEST_F(PlatformTest, ChdirForms) {
    ASSERT_EQ(mkdir("src", 0755), 0);
    ASSERT_EQ(mkdir("src/sub", 0755), 0);
    ASSERT_EQ(mkdir("inc", 0755), 0);
    const std::string t = tmp_.path();
    std::string back = t;
    std::replace(back.begin(), back.end(), '/', '\\');
    struct Case {
        std::string path, where;
    } cases[] = {
        {"src", t + "/src"},
        {"src/sub", t + "/src/sub"},
        {"src\\sub", t + "/src/sub"},
        {"src/", t + "/src"},
        {".", t},
        {"..", t.substr(0, t.rfind('/')).empty() ? "/" : t.substr(0, t.rfind('/'))},
        {"src/../inc", t + "/inc"},
        {"src\\sub\\..\\..\\inc", t + "/inc"},
        {t + "/src", t + "/src"},
        {back + "\\src", t + "/src"},
        {"C:" + back + "\\src\\sub", t + "/src/sub"},
        {"c:" + back + "\\inc", t + "/inc"},
        {"C:" + t + "\\src/sub", t + "/src/sub"},
        {back + "/src\\sub", t + "/src/sub"},
        {"C:src", t + "/src"},
        {"/", "/"},
        {"\\", "/"},
        {"SRC\\SUB", t + "/src/sub"},
        {"Src/sUb", t + "/src/sub"},
        {"C:" + back + "\\INC", t + "/inc"},
    };
    for (const auto &c : cases) {
        enter_tmp();
        EXPECT_EQ(dos::chdir(c.path.c_str()), 0) << c.path;
        EXPECT_EQ(host_cwd(), c.where) << c.path;
    }
}

TEST_F(PlatformTest, ChdirPrefersExactSpellingThenByteOrder) {
    // Made in an order unlike the byte order, so a directory's own order
    // cannot pass for it.
    for (const char *d : {"src", "sRc", "SrC"}) ASSERT_EQ(mkdir(d, 0755), 0);
    write_raw("SRC", "");  // a plain file of that exact name is no directory
    struct Case {
        const char *path, *dir;
    } cases[] = {
        {"src", "src"}, {"sRc", "sRc"}, {"SrC", "SrC"},
        {"SRC", "SrC"}, {"srC", "SrC"}, {"Src", "SrC"},
    };
    for (const auto &c : cases) {
        enter_tmp();
        EXPECT_EQ(dos::chdir(c.path), 0) << c.path;
        EXPECT_EQ(host_cwd(), tmp_.path() + "/" + c.dir) << c.path;
    }
}

TEST_F(PlatformTest, ChdirFailureLeavesDirectoryUnchanged) {
    ASSERT_EQ(mkdir("src", 0755), 0);
    ASSERT_EQ(mkdir("src/sub", 0755), 0);
    write_raw("src/file", "");
    for (const char *path : {"nosuch", "src/nosuch", "src/nosuch/sub", "src/sub/nosuch",
                             "src\\file", "src/file/x", "C:\\nosuch\\dir"}) {
        enter_tmp();
        EXPECT_NE(dos::chdir(path), 0) << '"' << path << '"';
        EXPECT_EQ(host_cwd(), tmp_.path()) << '"' << path << '"';
    }
}

TEST_F(PlatformTest, ChdirAndGetcwdBeyondPathMax) {
    const std::string level(200, 'd');
    std::string host = tmp_.path();
    while (host.size() <= PATH_MAX + 200) {
        ASSERT_EQ(mkdir(level.c_str(), 0755), 0);
        ASSERT_EQ(::chdir(level.c_str()), 0);
        host += "/" + level;
    }
    struct stat deep;
    ASSERT_EQ(stat(".", &deep), 0);

    std::string cwd;
    ASSERT_TRUE(dos::getcwd(cwd));
    EXPECT_EQ(cwd, dos_form(host));

    enter_tmp();
    ASSERT_EQ(dos::chdir(cwd.c_str()), 0);
    struct stat here;
    ASSERT_EQ(stat(".", &here), 0);
    EXPECT_EQ(here.st_ino, deep.st_ino);
    EXPECT_EQ(here.st_dev, deep.st_dev);

    std::string again;
    ASSERT_TRUE(dos::getcwd(again));
    EXPECT_EQ(again, cwd);
}

// --- rename ---

TEST_F(PlatformTest, RenameMovesToAFreeName) {
    write_raw("old.txt", "one");
    EXPECT_EQ(dos::rename("old.txt", "new.txt"), 0);
    EXPECT_FALSE(exists("old.txt"));
    EXPECT_EQ(read_raw("new.txt"), "one");
}

TEST_F(PlatformTest, RenameNeverReplaces) {
    write_raw("a.txt", "one");
    write_raw("b.txt", "two");
    EXPECT_NE(dos::rename("a.txt", "b.txt"), 0);
    EXPECT_EQ(read_raw("a.txt"), "one");
    EXPECT_EQ(read_raw("b.txt"), "two");
    EXPECT_NE(dos::rename("missing.txt", "c.txt"), 0);
    EXPECT_FALSE(exists("c.txt"));
}

// The rewrite mode's two moves: names that trade their files, and a move
// that replaces a file or a link itself, never what the link points at.
TEST_F(PlatformTest, ExchangeAndReplace) {
    write_raw("a.txt", "one");
    write_raw("b.txt", "two");
    write_raw("elsewhere.txt", "keep");
    ASSERT_EQ(symlink("elsewhere.txt", "link.txt"), 0);
    EXPECT_EQ(dos::exchange("a.txt", "b.txt"), 0);
    EXPECT_EQ(read_raw("a.txt"), "two");
    EXPECT_EQ(read_raw("b.txt"), "one");
    EXPECT_NE(dos::exchange("a.txt", "missing.txt"), 0);
    EXPECT_EQ(read_raw("a.txt"), "two");
    EXPECT_FALSE(exists("missing.txt"));
    EXPECT_EQ(dos::replace("a.txt", "link.txt"), 0);
    EXPECT_EQ(read_raw("link.txt"), "two");
    EXPECT_EQ(read_raw("elsewhere.txt"), "keep");
    EXPECT_EQ(dos::replace("b.txt", "fresh.txt"), 0);
    EXPECT_EQ(names_here(), (std::vector<std::string>{"elsewhere.txt", "fresh.txt", "link.txt"}));
    ASSERT_EQ(mkdir("dir", 0755), 0);
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    for (const char *name : {"fresh.txt", "link.txt", "free.txt"}) EXPECT_TRUE(dos::replaceable(name)) << name;
    for (const char *name : {"dir", "fifo"}) EXPECT_FALSE(dos::replaceable(name)) << name;
}

// A "wx" file is its owner's alone, and goes when the run ends by an exit
// while its name still holds it; a name that has taken another file since
// keeps that one.
TEST_F(PlatformTest, NewFileOfTheRunGoesWhenTheRunEnds) {
    enter_tmp();
    write_raw("other.txt", "other");
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        umask(022);
        FILE *gone = dos::fopen("gone.tmp", "wx");
        FILE *kept = dos::fopen("kept.tmp", "wx");
        struct stat st;
        if (gone == nullptr || kept == nullptr || stat("gone.tmp", &st) != 0 || (st.st_mode & 0777) != 0600) _exit(2);
        fputs("new\n", kept);
        fclose(kept);
        if (dos::exchange("kept.tmp", "other.txt") != 0) _exit(3);
        exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(names_here(), (std::vector<std::string>{"kept.tmp", "other.txt"}));
    EXPECT_EQ(read_raw("kept.tmp"), "other");
    EXPECT_EQ(read_raw("other.txt"), "new\r\n");
}

// --- Text streams ---

TEST_F(PlatformTest, WriteStoresCrLfForEveryNewline) {
    struct Case {
        std::string text, bytes;
    } cases[] = {
        {"", ""},
        {"a\n", "a\r\n"},
        {"\n\n", "\r\n\r\n"},
        {"one\ntwo", "one\r\ntwo"},
        {"a\rb\n", "a\rb\r\n"},  // a CR of the caller's is kept as it is
        {"x\0y\n"s, "x\0y\r\n"s},
        {std::string(100000, '\n'), [] {
             std::string s;
             for (int i = 0; i < 100000; ++i) s += "\r\n";
             return s;
         }()},
        // Lines of every length up to 70 across many chunks, more than the
        // stream's buffer holds.
        [] {
            Case c;
            for (int i = 0; c.text.size() < 300000; ++i) {
                std::string line(static_cast<size_t>(i * 37 % 71), static_cast<char>('a' + i % 26));
                c.text += line + "\n";
                c.bytes += line + "\r\n";
            }
            return c;
        }(),
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        write_raw("out.txt", "previous content that must go\r\n");
        FILE *f = dos::fopen("out.txt", "w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fwrite(c.text.data(), 1, c.text.size(), f), c.text.size());
        EXPECT_EQ(fclose(f), 0);
        EXPECT_EQ(read_raw("out.txt"), c.bytes);
    }
}

TEST_F(PlatformTest, WriteThroughStreamCalls) {
    FILE *f = dos::fopen("out.txt", "w");
    ASSERT_NE(f, nullptr);
    fputs("/* head */\n", f);
    fprintf(f, "%s %d%c", "int", 42, '\n');
    fputc('\n', f);
    fputc('x', f);
    EXPECT_EQ(fclose(f), 0);
    EXPECT_EQ(read_raw("out.txt"), "/* head */\r\nint 42\r\n\r\nx");
}

TEST_F(PlatformTest, AppendWritesBehindTheLastByte) {
    struct Case {
        std::string before, text, after;
    } cases[] = {
        {"abc", "def\n", "abcdef\r\n"},
        {"one\r\n", "two\n", "one\r\ntwo\r\n"},
        {"one\r\n\x1a"s + "tail\r", "x\n", "one\r\n\x1a"s + "tail\rx\r\n"},
        {"", "x", "x"},
    };
    for (const auto &c : cases) {
        write_raw("log.txt", c.before);
        FILE *f = dos::fopen("log.txt", "a");
        ASSERT_NE(f, nullptr);
        fputs(c.text.c_str(), f);
        EXPECT_EQ(fclose(f), 0);
        EXPECT_EQ(read_raw("log.txt"), c.after);
    }

    FILE *f = dos::fopen("new.txt", "a");
    ASSERT_NE(f, nullptr);
    fputs("first\n", f);
    EXPECT_EQ(fclose(f), 0);
    EXPECT_EQ(read_raw("new.txt"), "first\r\n");
}

TEST_F(PlatformTest, ReadDropsEveryCrAndEndsAtCtrlZ) {
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"", ""},
        {"one\r\ntwo\r\n", "one\ntwo\n"},
        {"one\ntwo", "one\ntwo"},  // a lone LF is a line end too
        {"a\rb\r\n", "ab\n"},      // mid-line
        {"a\r\r\nb", "a\nb"},
        {"end\r", "end"},
        {"\r", ""},
        {"\r\r\r\n\r", "\n"},
        {"ab\x1a"s + "cd\r\n", "ab"},
        {"\x1a"s + "x", ""},
        {"a\r\n\x1a\x1a\r\n"s, "a\n"},
        {"a\r\x1a"s + "b", "a"},
        {"x\0y\r\n"s, "x\0y\n"s},
    };
    for (const auto &c : cases) {
        write_raw("in.txt", c.bytes);
        bool stays_ended = false;
        EXPECT_EQ(read_text("in.txt", &stays_ended), c.text) << testing::PrintToString(c.bytes);
        EXPECT_TRUE(stays_ended) << testing::PrintToString(c.bytes);
    }
}

TEST_F(PlatformTest, CtrlZFarIntoTheFileEndsIt) {
    write_raw("in.txt", std::string(200000, 'a') + "\x1a" + "after\r\n" + std::string(70000, 'b'));
    bool stays_ended = false;
    EXPECT_EQ(read_text("in.txt", &stays_ended), std::string(200000, 'a'));
    EXPECT_TRUE(stays_ended);  // bytes behind the Ctrl-Z are never read
}

TEST_F(PlatformTest, EndOfFileIndicatorAfterTheLastLine) {
    struct Step {
        const char *line;  // null: fgets returns null
        bool eof;
    };
    struct Case {
        std::string bytes;
        std::vector<Step> steps;
    } cases[] = {
        {"one\r\ntwo\r\n", {{"one\n", false}, {"two\n", false}, {nullptr, true}}},
        {"one\ntwo\n", {{"one\n", false}, {"two\n", false}, {nullptr, true}}},
        {"one\r\ntwo", {{"one\n", false}, {"two", true}}},
        {"one\r\ntwo\r", {{"one\n", false}, {"two", true}}},
        {"two\r\n\x1a"s + "junk\r\n", {{"two\n", false}, {nullptr, true}}},
        {"two\x1a\r\n"s, {{"two", true}}},
        {"two\r\n\r", {{"two\n", false}, {nullptr, true}}},
        {"", {{nullptr, true}}},
        {"\r\r", {{nullptr, true}}},
        {"\x1a"s, {{nullptr, true}}},
        {std::string(200000, '\r') + "x\n", {{"x\n", false}, {nullptr, true}}},
        {std::string(200000, '\r') + "x", {{"x", true}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes.substr(0, 20)));
        write_raw("in.txt", c.bytes);
        FILE *f = dos::fopen("in.txt", "r");
        ASSERT_NE(f, nullptr);
        char buf[128];
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const char *got = fgets(buf, sizeof buf, f);
            if (c.steps[i].line == nullptr)
                EXPECT_EQ(got, nullptr);
            else
                EXPECT_STREQ(got, c.steps[i].line);
            EXPECT_EQ(feof(f) != 0, c.steps[i].eof);
        }
        fclose(f);
    }
}

TEST_F(PlatformTest, FreadOfABigFileGivesExactlyTheLfBytes) {
    std::string bytes, text;
    for (int i = 0; bytes.size() < 300000; ++i) {
        std::string line(static_cast<size_t>(i * 7919 % 211), static_cast<char>('a' + i % 26));
        bytes += line + (i % 5 == 0 ? "\r\r\n" : "\r\n");
        text += line + "\n";
    }
    write_raw("big.txt", bytes);
    FILE *f = dos::fopen("big.txt", "r");
    ASSERT_NE(f, nullptr);
    std::string got(bytes.size(), '\0');
    size_t n = fread(&got[0], 1, got.size(), f);
    got.resize(n);
    EXPECT_EQ(n, text.size());
    EXPECT_TRUE(got == text);  // no dump of 300 kB on failure
    EXPECT_NE(feof(f), 0);
    fclose(f);
}

// fread_block reads a stream of the layer straight into the caller's block,
// or through fread once stdio has read from it, or for any other stream:
// the same text either way, in blocks of any size, and nothing after its end.
TEST_F(PlatformTest, FreadBlockGivesTheTextOfEveryStream) {
    std::string big_bytes, big_text;
    for (int i = 0; big_bytes.size() < 300000; ++i) {
        std::string line(static_cast<size_t>(i * 7919 % 211), static_cast<char>('a' + i % 26));
        big_bytes += line + (i % 5 == 0 ? "\r\r\n" : "\r\n");
        big_text += line + "\n";
    }
    struct Case {
        const char *what;
        std::string bytes, text;
        size_t block;
        bool stdio_first;  // one character read with fgetc before the blocks
    } cases[] = {
        {"empty", "", "", 1 << 17, false},
        {"short", "a\r\nb", "a\nb", 1 << 17, false},
        {"block of one byte", "a\r\nb\r\n", "a\nb\n", 1, false},
        {"Ctrl-Z", "ab\r\n\x1a" "cd\r\n", "ab\n", 1 << 17, false},
        {"nothing but CRs for a whole block", std::string(300000, '\r') + "x\n", "x\n", 1 << 17, false},
        {"big, in big blocks", big_bytes, big_text, 1 << 17, false},
        {"big, in odd blocks", big_bytes, big_text, 4093, false},
        {"big, after stdio", big_bytes, big_text, 1 << 17, true},
        {"short, after stdio", "a\r\nb", "a\nb", 1 << 17, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_raw("in.txt", c.bytes);
        FILE *f = dos::fopen("in.txt", "r");
        ASSERT_NE(f, nullptr);
        std::string got, block(c.block, '\0');
        if (c.stdio_first) {
            int ch = fgetc(f);
            if (ch != EOF) got += static_cast<char>(ch);
        }
        for (size_t n; (n = dos::fread_block(&block[0], block.size(), f)) > 0;) got.append(block, 0, n);
        EXPECT_EQ(dos::fread_block(&block[0], block.size(), f), 0u);
        EXPECT_EQ(ferror(f), 0);
        fclose(f);
        EXPECT_TRUE(got == c.text) << got.size() << " bytes, want " << c.text.size();
    }

    // A stream of another kind is read with fread.
    std::string bytes = "x\r\ny";
    FILE *mem = fmemopen(&bytes[0], bytes.size(), "r");
    ASSERT_NE(mem, nullptr);
    char buf[16];
    EXPECT_EQ(dos::fread_block(buf, sizeof buf, mem), bytes.size());
    fclose(mem);
}

// The filter takes 16 or 32 bytes a step where the processor allows: a CR
// or a Ctrl-Z at every place of a chunk, and a Ctrl-Z among CRs, give the
// text the rule gives.
// A regular file that a slow file system gives in pieces (at most 4 KiB a
// read, through the seam) is read to its end, through stdio and through
// fread_block alike: only a read that finds nothing, or the size the file
// had, ends it.
TEST_F(PlatformTest, AReadThatGivesLessIsNoEnd) {
    std::string bytes, text;
    for (int i = 0; bytes.size() < 50000; ++i) {
        bytes += "line " + std::to_string(i) + "\r\n";
        text += "line " + std::to_string(i) + "\n";
    }
    write_raw("slow.txt", bytes);
    dos::inject_fault = [](const char *call) { return strcmp(call, "read") == 0 ? 4096 : 0; };
    FILE *f = dos::fopen("slow.txt", "r");
    ASSERT_NE(f, nullptr);
    std::string got;
    char block[1 << 16];
    for (size_t n; (n = dos::fread_block(block, sizeof block, f)) > 0;) got.append(block, n);
    EXPECT_FALSE(ferror(f));
    fclose(f);
    EXPECT_TRUE(got == text) << got.size() << " bytes of " << text.size();
    EXPECT_EQ(read_text("slow.txt"), text);
    dos::inject_fault = nullptr;
}

TEST_F(PlatformTest, TextFilterHoldsAtEveryPlaceOfAChunk) {
    auto rule = [](const std::string &bytes) {
        std::string text;
        for (char c : bytes) {
            if (c == '\x1a') break;
            if (c != '\r') text += c;
        }
        return text;
    };
    std::string crlf, lf;
    for (int i = 0; lf.size() < 300; ++i) {
        std::string line(static_cast<size_t>(i * 13 % 41), static_cast<char>('a' + i % 26));
        crlf += line + (i % 4 == 0 ? "\r\r\n" : "\r\n");
        lf += line + "\n";
    }
    char block[1 << 10];
    for (size_t at = 0; at <= 260; ++at) {
        SCOPED_TRACE(at);
        const std::pair<const std::string *, char> inserts[] = {{&crlf, '\x1a'}, {&lf, '\x1a'}, {&lf, '\r'}};
        for (const auto &[text, byte] : inserts) {
            std::string bytes = *text;
            bytes.insert(at, 1, byte);
            write_raw("in.txt", bytes);
            FILE *f = dos::fopen("in.txt", "r");
            ASSERT_NE(f, nullptr);
            std::string got;
            for (size_t n; (n = dos::fread_block(block, sizeof block, f)) > 0;) got.append(block, n);
            fclose(f);
            EXPECT_TRUE(got == rule(bytes)) << got.size() << " bytes, want " << rule(bytes).size();
        }
    }
}

// A source's descriptor waits after its close, to go with others in one
// call. With a single descriptor free, a source still opens each time, and
// every other kind of open (a stream written, a directory handle, a
// listing) still finds it free after a source was read.
TEST_F(PlatformTest, WaitingDescriptorsFailNoOpen) {
    if (scratch::sanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
    write_raw("a.c", "x\n");
    int free_fd = dup(0);  // the lowest descriptor not in use
    ASSERT_GE(free_fd, 0);
    ::close(free_fd);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit one = old;
    one.rlim_cur = static_cast<rlim_t>(free_fd) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &one), 0);
    auto read_source = [] {
        FILE *f = dos::fopen("a.c", "r");
        if (f == nullptr) return false;
        char buf[8];
        bool whole = dos::fread_block(buf, sizeof buf, f) == 2;
        fclose(f);
        return whole;
    };
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(read_source()) << i;
    EXPECT_TRUE(read_source());
    FILE *w = dos::fopen("b.c", "w");
    EXPECT_NE(w, nullptr);
    if (w != nullptr) fclose(w);
    EXPECT_TRUE(read_source());
    EXPECT_TRUE(dos::opencwd());
    EXPECT_TRUE(read_source());
    dos::ffblk block;  // a directory not listed before: the search opens it
    EXPECT_EQ(dos::findfirst("*.c", &block, 0), 0);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
}

// A written stream keeps its text in a buffer of its own until the buffer
// fills or the stream closes: a failed write is still reported, by the
// write that fills the buffer, or else by the close.
TEST_F(PlatformTest, WriteFailureIsReportedByTheWriteOrTheClose) {
    for (size_t size : {size_t{10}, size_t{300000}}) {
        SCOPED_TRACE(size);
        FILE *f = dos::fopen("/dev/full", "w");
        ASSERT_NE(f, nullptr);
        std::string text(size, 'x');
        bool wrote = fwrite(text.data(), 1, text.size(), f) == text.size() && !ferror(f);
        bool closed = fclose(f) == 0;
        EXPECT_FALSE(closed);
        if (size > 200000) {
            EXPECT_FALSE(wrote);  // more than the buffer holds
        }
    }
}

// A signal that comes while a destination's new file is being made acts
// once the layer knows the file: the run ends and nothing of it is left.
TEST_F(PlatformTest, SignalWhileADestinationOpensLeavesNothing) {
    enter_tmp();
    write_raw("out.h", "old");
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dos::inject_fault = [](const char *call) {
            if (strcmp(call, "chmod") == 0) raise(SIGTERM);  // the file exists by now
            return 0;
        };
        dos::fopen_dest("out.h", "w");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(names_here(), std::vector<std::string>{"out.h"});
    EXPECT_EQ(read_raw("out.h"), "old");
}

// A rename the directory refuses (a sticky one, another user's header):
// the new header is copied into the old file, which keeps its inode; a
// copy that fails before its first byte leaves the old bytes exactly, not
// the room taken for the new ones.
TEST_F(PlatformTest, DestinationCopiedInWhereItCannotBeRenamed) {
    enter_tmp();
    struct Case {
        const char *what;
        dos::fault_hook faults;
        int rc;
        std::string after;
    } cases[] = {
        {"copied in", [](const char *call) { return strcmp(call, "rename") == 0 ? EPERM : 0; }, 0, "new text\r\n"},
        {"the copy fails",
         [](const char *call) {
             static int writes = 0;  // the stream's own write, then the copy's
             return strcmp(call, "rename") == 0 ? EPERM : strcmp(call, "write") == 0 && ++writes == 2 ? ENOSPC : 0;
         },
         -1, "old"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_raw("out.h", "old");
        struct stat before, after;
        ASSERT_EQ(stat("out.h", &before), 0);
        // Inside a wrapper that locks the header with flock(2), as flock(1)
        // does: the copy does not wait for it.
        int wrapper = ::open("out.h", O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(flock(wrapper, LOCK_EX), 0);
        alarm(30);  // a copy that waits fails instead of hanging the suite
        dos::inject_fault = c.faults;
        FILE *f = dos::fopen_dest("out.h", "w");
        ASSERT_NE(f, nullptr);
        fputs("new text\n", f);
        EXPECT_EQ(dos::fcommit(f), c.rc);
        dos::inject_fault = nullptr;
        alarm(0);
        ::close(wrapper);
        EXPECT_EQ(read_raw("out.h"), c.after);
        ASSERT_EQ(stat("out.h", &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(names_here(), std::vector<std::string>{"out.h"});
    }
}

// A file system that keeps no permission bits (vfat, exfat) refuses to set
// them: the header is still made, without them.
TEST_F(PlatformTest, DestinationWhereNoPermissionBitsCanBeSet) {
    enter_tmp();
    dos::inject_fault = [](const char *call) { return strcmp(call, "chmod") == 0 ? EPERM : 0; };
    FILE *f = dos::fopen_dest("new.h", "w");
    dos::inject_fault = nullptr;
    ASSERT_NE(f, nullptr);
    fputs("text\n", f);
    EXPECT_EQ(dos::fcommit(f), 0);
    EXPECT_EQ(names_here(), std::vector<std::string>{"new.h"});
    EXPECT_EQ(read_raw("new.h"), "text\r\n");
}

// Where the rename is refused and the old file is to be written instead,
// nothing waits: a FIFO or a link swapped in under the name by then is
// refused at once, and stays; the new file goes.
TEST_F(PlatformTest, CommitNeverWaitsForWhatIsNoLongerAFile) {
    enter_tmp();
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a link");
        write_raw("out.h", "old");
        write_raw("other.h", "other");
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(10);  // what blocks fails instead of hanging the suite
            FILE *f = dos::fopen_dest("out.h", "w");
            if (f == nullptr) _exit(2);
            fputs("new text\n", f);
            unlink("out.h");
            if (fifo ? mkfifo("out.h", 0644) != 0 : symlink("other.h", "out.h") != 0) _exit(3);
            dos::inject_fault = [](const char *call) { return strcmp(call, "rename") == 0 ? EPERM : 0; };
            _exit(dos::fcommit(f) == 0 ? 4 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(names_here(), (std::vector<std::string>{"other.h", "out.h"}));
        EXPECT_EQ(read_raw("other.h"), "other");
        unlink("out.h");
        unlink("other.h");
    }
}

TEST_F(PlatformTest, FopenFailures) {
    errno = 0;
    EXPECT_EQ(dos::fopen("missing.txt", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(mkdir("dir", 0755), 0);
    EXPECT_EQ(dos::fopen("dir", "r"), nullptr);
    EXPECT_EQ(dos::fopen("dir", "w"), nullptr);
    EXPECT_EQ(dos::fopen("nosuch/x.txt", "w"), nullptr);
    EXPECT_FALSE(exists("missing.txt"));
}

// --- Console streams ---

TEST_F(PlatformTest, ConsoleBufferingWhenRedirected) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto size = [](int fd) {
            struct stat st;
            return fstat(fd, &st) == 0 ? st.st_size : -1;
        };
        int out = ::open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open("err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(100);
        dos::init_console();
        int bad = 0;
        fputs("e\n", stderr);
        if (size(2) != 2) bad |= 1;  // stderr unbuffered
        printf("%s", std::string(510, 'x').c_str());
        printf("\n");
        if (size(1) != 0) bad |= 2;  // stdout held while under one block
        printf("yz");
        off_t held = size(1);
        if (held <= 0 || held > 512) bad |= 4;  // a full block goes out, not more
        fflush(stdout);
        if (size(1) != 513) bad |= 8;
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 stderr held, 2 stdout unbuffered, "
                                         "4 stdout not in 512-byte blocks, 8 flush lost bytes";
    EXPECT_EQ(read_raw("err"), "e\n");  // host line ends on the console
    EXPECT_EQ(read_raw("out"), std::string(510, 'x') + "\nyz");
}

}  // namespace
