// The file-spec walker: how a pattern is cut into drive, directory and file
// pattern, and whole walks in a temporary tree, with every byte the walker
// writes to the console compared.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "scratch.h"
#include "toollib.h"

namespace fs = std::filesystem;

namespace {

using scratch::host_cwd;

TEST(ParseDir, SplitsDriveDirectoryAndFile) {
    struct Case {
        const char *spec;
        int drive;
        const char *dir;  // null: no directory part
        const char *file;
    } cases[] = {
        {"*.c", -1, nullptr, "*.C"},
        {"  src\\*.c", -1, "SRC", "*.C"},
        {"  src/*.c", -1, "SRC", "*.C"},
        {"..\\INC\\*.H", -1, "..\\INC", "*.H"},
        {"../inc/*.h", -1, "../INC", "*.H"},
        {"SRC/SUB\\*.C", -1, "SRC/SUB", "*.C"},
        {"src\\sub/*.c", -1, "SRC\\SUB", "*.C"},
        {"c:*.c", 2, nullptr, "C:*.C"},
        {"  c:*.c", 2, nullptr, "C:*.C"},
        {"D:\\LIB\\SRC\\*.C", 3, "\\LIB\\SRC", "*.C"},
        {"d:/lib/src/*.c", 3, "/LIB/SRC", "*.C"},
        {"\\*.C", -1, "", "*.C"},
        {"/*.c", -1, "", "*.C"},
        {"C:\\*.C", 2, "", "*.C"},
        {"c:/*.c", 2, "", "*.C"},
        {"SRC\\", -1, "SRC", ""},
        {"src/", -1, "SRC", ""},
        {"a.b/c", -1, "A.B", "C"},
        {"1:x", '1' - 'A', nullptr, "1:X"},  // the drive letter is not checked
        {"\t*.c", -1, nullptr, "\t*.C"},     // only blanks are skipped
        {"", -1, nullptr, ""},
        {"   ", -1, nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        char buf[256];
        strcpy(buf, c.spec);
        int drive = 99;
        char *dir = buf, *file = nullptr;
        ParseDir(buf, &drive, &dir, &file);
        EXPECT_EQ(drive, c.drive);
        if (c.dir == nullptr) {
            EXPECT_EQ(dir, nullptr);
        } else {
            ASSERT_NE(dir, nullptr);
            EXPECT_STREQ(dir, c.dir);
            EXPECT_TRUE(dir >= buf && dir < buf + sizeof buf);
        }
        ASSERT_NE(file, nullptr);
        EXPECT_STREQ(file, c.file);
        EXPECT_TRUE(file >= buf && file < buf + sizeof buf);
    }
}

// A scratch directory tree, entered for the test and removed afterwards.
struct TempTree : scratch::Dir {
    TempTree() : scratch::Dir("protosift-walk") {}
    // A file whose one line is its own path in the tree.
    void file(const std::string &rel) const { put(rel, rel + "\n"); }
    void dir(const std::string &rel) const { fs::create_directories(at(rel)); }
};

// What the callback saw, and a hook a test may set to act during a call.
std::vector<std::string> seen;
std::string tree_root;
std::function<void(const char *)> on_file;

// Records "<directory in the tree>:<name>:<first line of the file>" and
// writes a marker to standard output, so its place after the progress line
// shows.
void callback(FILE *inF, FILE *outF, char *name) {
    if (inF == nullptr) {
        printf("[cb %s null]\n", name);
        seen.push_back(std::string("null:") + name);
        return;
    }
    printf("[cb %s]\n", name);
    std::string cwd = host_cwd();
    if (cwd == tree_root)
        cwd = ".";
    else if (cwd.compare(0, tree_root.size() + 1, tree_root + "/") == 0)
        cwd = cwd.substr(tree_root.size() + 1);
    char line[256] = "";
    if (fgets(line, sizeof line, inF) == nullptr) strcpy(line, "<empty>");
    line[strcspn(line, "\n")] = '\0';
    seen.push_back(cwd + ":" + name + ":" + line + (outF ? " outF!" : ""));
    if (on_file) on_file(name);
}

const char *const kVerb = "Grabbing Prototypes from";

class Walk : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tree.path().empty());
        tree_root = tree.path();
        seen.clear();
        on_file = nullptr;
        for (const char *f : {"a.c", "b.C", "note.txt", ".hidden.c", "src/x.c", "src/y.c", "src/sub/z.c",
                              "inc/p.h", "rootless/only-here.c", "gone/1.c", "gone/2.c", "gone/3.c"})
            tree.file(f);
        for (const char *d : {"dir.c", "work", "empty"}) tree.dir(d);
    }
    void TearDown() override { on_file = nullptr; }

    struct Result {
        std::string out, err;
        std::vector<std::string> seen;
    };

    // Walks `patterns` from the tree's directory `from`, checking on the way
    // what holds for every walk: the result is the count of failures, the
    // caller's strings are unchanged and the current directory is the same
    // afterwards.
    Result walk(std::vector<std::string> patterns, const std::string &from = ".", int failures = 0) {
        EXPECT_EQ(::chdir((tree.path() + "/" + from).c_str()), 0);
        std::string before = host_cwd();
        std::vector<std::string> given = patterns;
        std::vector<char *> names;
        for (std::string &p : patterns) names.push_back(p.data());
        seen.clear();
        fflush(stdout);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int result = FileRecurse(static_cast<int>(names.size()), names.data(), kVerb, callback, 0);
        Result r{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr(), seen};
        EXPECT_EQ(result, failures);
        EXPECT_EQ(host_cwd(), before);
        EXPECT_EQ(patterns, given);
        EXPECT_EQ(::chdir(tree.path().c_str()), 0);
        return r;
    }

    TempTree tree;
};

// The progress line of each file comes before its callback runs.
TEST_F(Walk, ProgressLineBeforeEachCallback) {
    Result r = walk({"*.c"});
    EXPECT_EQ(r.out,
              "Grabbing Prototypes from a.c\n[cb a.c]\n"
              "Grabbing Prototypes from b.C\n[cb b.C]\n");
    EXPECT_EQ(r.err, "");
}

// A pattern's directory is looked up as typed first, as its file name is:
// of several spellings the typed one wins, else the first in byte order.
// A typed spelling that is a link looping on itself is no directory.
TEST_F(Walk, DirectorySpelledAsTypedWins) {
    for (const char *f : {"two/x.c", "TWO/x.c", "Two/x.c", "LOOP/x.c", "in/LOOP/x.c"}) tree.file(f);
    for (const char *link : {"loop", "in/loop"}) ASSERT_EQ(::symlink("loop", (tree.path() + "/" + link).c_str()), 0);
    struct {
        const char *pattern, *dir;
    } cases[] = {{"two/x.c", "two"},   {"TWO\\x.c", "TWO"}, {"Two/x.c", "Two"},
                 {"tWo/x.c", "TWO"},   {"loop/x.c", "LOOP"}, {"in/loop/x.c", "in/LOOP"}};
    for (const auto &c : cases) {
        Result r = walk({c.pattern});
        EXPECT_EQ(r.seen, (std::vector<std::string>{std::string(c.dir) + ":x.c:" + c.dir + "/x.c"})) << c.pattern;
        EXPECT_EQ(r.err, "") << c.pattern;
    }
}

TEST_F(Walk, NothingToWalk) {
    for (int count : {0, -1}) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(FileRecurse(count, nullptr, kVerb, callback, 0), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_TRUE(seen.empty());
}

struct Case {
    const char *name;
    const char *from;  // directory in the tree the walk starts in
    std::vector<std::string> patterns;  // {T} is the tree's path, {TB} the same with backslashes
    std::vector<std::string> seen;      // "<directory>:<name>:<contents>"
    std::string err;
    int failures = 0;  // what the walk counts: a source that a pattern too long would miss
};

std::string expand(std::string s, const std::string &root) {
    std::string back = root;
    for (char &c : back)
        if (c == '/') c = '\\';
    for (size_t at; (at = s.find("{TB}")) != std::string::npos;) s.replace(at, 4, back);
    for (size_t at; (at = s.find("{T}")) != std::string::npos;) s.replace(at, 3, root);
    return s;
}

TEST_F(Walk, Patterns) {
    const std::vector<std::string> ab = {".:a.c:a.c", ".:b.C:b.C"};
    const std::vector<std::string> xy = {"src:x.c:src/x.c", "src:y.c:src/y.c"};
    const std::vector<std::string> z = {"src/sub:z.c:src/sub/z.c"};
    const std::vector<std::string> p = {"inc:p.h:inc/p.h"};
    std::string here;  // "./" 126 times: with "*.c" the longest pattern that fits
    for (int i = 0; i < 126; ++i) here += "./";
    const Case cases[] = {
        {"no directory", ".", {"*.c"}, ab, ""},
        {"leading blanks", ".", {"   *.C"}, ab, ""},
        {"only plain files", ".", {"*"}, {".:a.c:a.c", ".:b.C:b.C", ".:note.txt:note.txt"}, ""},
        {"name as stored", ".", {"A.C", "B.c"}, ab, ""},
        {"drive c", ".", {"c:*.c", "C:*.C"}, {ab[0], ab[1], ab[0], ab[1]}, ""},
        {"backslash directory", ".", {"src\\*.c"}, xy, ""},
        {"slash directory", ".", {"src/*.c"}, xy, ""},
        {"directory found ignoring case", ".", {"SRC/*.C"}, xy, ""},
        {"mixed separators", ".", {"src/sub\\*.c", "SRC\\SUB/*.C"}, {z[0], z[0]}, ""},
        {"drive and directory", ".", {"c:src\\*.c"}, xy, ""},
        {"absolute with slashes", ".", {"{T}/src/*.c"}, xy, ""},
        {"absolute with backslashes", "work", {"{TB}\\src\\*.c"}, xy, ""},
        {"absolute with drive", "work", {"c:{T}/inc/*.h"}, p, ""},
        {"parent", "work", {"..\\inc\\*.h", "../inc/*.h"}, {p[0], p[0]}, ""},
        {"grandparent", "src/sub", {"..\\..\\*.c"}, ab, ""},
        {"matched twice", ".", {"a.c", "*.c"}, {ab[0], ab[0], ab[1]}, ""},
        {"every pattern from the start", ".", {"src/sub/*.c", "inc/*.h", "src/*.c"}, {z[0], p[0], xy[0], xy[1]},
         ""},
        {"longest pattern", ".", {here + "*.c"}, ab, ""},
        {"too long, then on", ".", {here + "**.c", "b.c"}, {ab[1]},
         "Pattern too long " + here + "**.c.\n", 1},
        {"missing directory", ".", {"nosuch\\*.c", "*.c"}, ab, "Can't change to directory NOSUCH\n"},
        {"missing directory as typed", ".", {"nosuch/Sub\\*.c"}, {}, "Can't change to directory NOSUCH/SUB\n"},
        {"missing below an existing one", ".", {"src/nosuch/*.c", "*.c"}, ab,
         "Can't change to directory SRC/NOSUCH\n"},
        {"a file is no directory", ".", {"a.c/*.c"}, {}, "Can't change to directory A.C\n"},
        {"bad drive", ".", {"q:*.c", "*.c"}, ab, "Can't change to drive Q:\n"},
        {"bad drive with directory", ".", {"q:src\\*.c"}, {}, "Can't change to drive Q:\n"},
        {"no match, pattern as given", ".", {"  nothing*.zz", "b.c"}, {ab[1]}, "No Such Files   nothing*.zz.\n"},
        {"empty directory", ".", {"empty\\*"}, {}, "No Such Files empty\\*.\n"},
        {"tab is kept, and shown as ?", ".", {"\t*.c"}, {}, "No Such Files ?*.c.\n"},
        {"directory alone", ".", {"src\\"}, {}, "No Such Files src\\.\n"},
        {"empty pattern", ".", {""}, {}, "No Such Files .\n"},
        {"directories and dot-files never match", ".", {"dir.c", ".hidden.c", "src"}, {},
         "No Such Files dir.c.\nNo Such Files .hidden.c.\nNo Such Files src.\n"},
        {"a line for each message", ".", {"q:*.c", "nosuch\\*.c", "x*.zz"}, {},
         "Can't change to drive Q:\nCan't change to directory NOSUCH\nNo Such Files x*.zz.\n"},
        {"empty directory part is the root", "rootless", {"only-here.c", "\\only-here.c", "/only-here.c",
                                                          "C:\\only-here.c"},
         {"rootless:only-here.c:rootless/only-here.c"},
         "No Such Files \\only-here.c.\nNo Such Files /only-here.c.\nNo Such Files C:\\only-here.c.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> patterns;
        for (const std::string &s : c.patterns) patterns.push_back(expand(s, tree.path()));
        Result r = walk(patterns, c.from, c.failures);
        EXPECT_EQ(r.seen, c.seen);
        EXPECT_EQ(r.err, c.err);
        std::string out;
        for (const std::string &s : r.seen) {
            std::string name = s.substr(s.find(':') + 1);
            name = name.substr(0, name.find(':'));
            out += std::string(kVerb) + " " + name + "\n[cb " + name + "]\n";
        }
        EXPECT_EQ(r.out, out);
    }
}

// The listing is taken when the search starts, so a file removed meanwhile,
// or swapped for a FIFO or a directory, is still met: it is reported, never
// handed over as a null stream or opened to block, and the walk goes on and
// counts it among its failures.
TEST_F(Walk, FileThatCannotBeOpened) {
    struct Case {
        const char *what;
        void (*swap)();
    } cases[] = {
        {"removed", [] { unlink("2.c"); }},
        {"swapped for a FIFO", [] { unlink("2.c") == 0 && mkfifo("2.c", 0644) == 0 ? void() : abort(); }},
        {"swapped for a directory", [] { unlink("2.c") == 0 && mkdir("2.c", 0755) == 0 ? void() : abort(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chdir("gone"), 0);
        capture::Child child = capture::run(
            [&] {
                alarm(30);  // an open that blocks fails the test
                // One file at a time: workers could open 2.c before 1.c's
                // callback swaps it (read-ahead's own case is fault_test's).
                setenv("PROTOSIFT_WORKERS", "1", 1);
                static void (*swap)() = nullptr;
                swap = c.swap;
                on_file = [](const char *name) {
                    if (strcmp(name, "1.c") == 0) swap();
                };
                char pattern[] = "*.c";
                char *names[] = {pattern};
                printf("= %d\n", FileRecurse(1, names, "V", callback, 0));
            },
            true);
        EXPECT_EQ(child.status, capture::kReturned);
        // The result counts the file that was not read.
        EXPECT_EQ(child.out, "V 1.c\n[cb 1.c]\nV 2.c\nCan't open 2.c.\nV 3.c\n[cb 3.c]\n= 1\n");
        ASSERT_EQ(::chdir(".."), 0);
        scratch::remove_at(AT_FDCWD, "gone/2.c");
        scratch::write_raw("gone/2.c", ";*b\n");
    }
}

// A directory part that is empty names the root: the files there are met,
// and the current directory during the call is the root.
TEST_F(Walk, RootFiles) {
    std::string name;
    if (DIR *d = opendir("/")) {
        while (struct dirent *e = readdir(d)) {
            struct stat st;
            std::string n = e->d_name;
            if (n[0] != '.' && stat(("/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode) && n.size() < 100) {
                if (name.empty() || n < name) name = n;
            }
        }
        closedir(d);
    }
    if (name.empty()) GTEST_SKIP() << "no plain file in the root directory";
    std::string upper = name;
    for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    std::vector<std::string> cwds;
    on_file = [&](const char *) { cwds.push_back(host_cwd()); };
    Result r = walk({"\\" + name, "/" + upper, "C:\\" + name}, "work");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(cwds, (std::vector<std::string>{"/", "/", "/"}));
    ASSERT_EQ(r.seen.size(), 3u);
    EXPECT_EQ(r.seen[0].substr(0, 2 + name.size()), "/:" + name);
}

}  // namespace
