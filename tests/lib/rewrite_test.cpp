// The walker's in-place rewrite mode: backup names, the progress line, the
// files a rewrite leaves behind, and every way it can refuse or fail, each
// shown to keep all of the old contents under some name.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "capture.h"
#include "dos.h"
#include "mark.h"
#include "missing.h"
#include "scratch.h"
#include "toollib.h"

namespace fs = std::filesystem;

// Fault injection through the host layer's seam: renames counted from 1,
// and the nth fails when bit n-1 of fail_renames is set; the mode copy and
// writes fail when asked to.
namespace {
int rename_calls = 0;
unsigned fail_renames = 0;
bool fail_chmod = false;
bool fail_writes = false;

int faults(const char *call) {
    if (strcmp(call, "rename") == 0) {
        int n = ++rename_calls;
        return n <= 32 && (fail_renames >> (n - 1) & 1u) ? EIO : 0;
    }
    if (strcmp(call, "chmod") == 0) return fail_chmod ? EPERM : 0;
    return strcmp(call, "write") == 0 && fail_writes ? ENOSPC : 0;
}
}  // namespace

// The system's own calls, taken over in this program: renameat2 refuses
// its flags, as a file system without them does, and the nth unlink from
// then on fails, so that the moves made of a link and an unlink are seen
// failing at every step.
namespace {
bool refuse_rename_flags = false;
int unlinks = 0;
int fail_unlink = 0;

template <typename F>
F real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) noexcept {
    if (refuse_rename_flags && flags != 0) {
        errno = EINVAL;
        return -1;
    }
    static auto next = real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
    return next(from_dir, from, to_dir, to, flags);
}

extern "C" int unlink(const char *name) noexcept {
    if (fail_unlink != 0 && ++unlinks == fail_unlink) {
        errno = EIO;
        return -1;
    }
    static auto next = real<int (*)(const char *)>("unlink");
    return next(name);
}

namespace {

using Files = std::map<std::string, std::string>;

// Walks run in a child process that enters the directory, so the test's
// own current directory never moves.
struct TempDir : scratch::Dir {
    TempDir() : scratch::Dir("protosift-rewrite", stay) {}
};

// Callbacks. Each says on standard output that it was called, so the console
// shows exactly which files reached it; mark is mark.h's.

void silent(FILE *, FILE *, char *name) { printf("read %s\n", name); }

void flood(FILE *, FILE *out, char *name) {
    printf("read %s\n", name);
    for (int i = 0; i < 8192; ++i) fputc('x', out);
}

// Takes away the next file of the walk while this one is being read.
void vanish_b(FILE *in, FILE *out, char *name) {
    if (strcmp(name, "A.C") == 0) unlink("B.C");
    mark(in, out, name);
}

// Runs one rewrite walk in `dir` in a child; standard output and standard
// error together, in the order written. The child also reports a current
// directory that the walk failed to restore.
capture::Child walk(const TempDir &dir, std::vector<std::string> patterns, FILEFUNC routine = mark,
                    const std::function<void()> &before = {}) {
    return capture::run(
        [&] {
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            alarm(60);  // a walk that blocks fails instead of hanging the suite
            dos::inject_fault = faults;
            if (before) before();
            std::vector<char *> argv;
            for (std::string &p : patterns) argv.push_back(p.data());
            FileRecurse(static_cast<int>(argv.size()), argv.data(), "Rewriting", routine, 1);
            char *cwd = ::getcwd(nullptr, 0);
            if (cwd == nullptr || fs::path(cwd) != fs::canonical(dir.path())) printf("cwd not restored\n");
            free(cwd);
        },
        true);
}

const std::string OLD = "one\r\ntwo\nthree\x1a" "after the end\n";  // CR LF, LF, no line end, Ctrl-Z
const std::string NEW = "> one\r\n> two\r\n> three";                 // what mark makes of it

TEST(NewName, Table) {
    const std::string l255(255, 'n'), l251(251, 'n');
    struct Case {
        std::string name, backup;
    } cases[] = {
        {"NAME.C", "NAME.~C"},
        {"NAME.H", "NAME.~H"},
        {"NAME.AB", "NAME.~AB"},
        {"NAME.CPP", "NAME.~CP"},
        {"NAME", "NAME.~"},
        {"N.X", "N.~X"},
        {"NAME.", "NAME.~"},
        {"name.cpp", "name.~cp"},      // the case is kept
        {"a.b.c", "a.b.~c"},           // only the last dot counts
        {"archive.tar.gz", "archive.tar.~gz"},
        {"NAME.~~~", "NAME.~~~"},      // its own name: the walker refuses it
        {l255, l255 + ".~"},           // the longest host name, grown by two
        {l251 + ".cpp", l251 + ".~cp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char *got = NewName(c.name.c_str());
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got, c.backup);
    }
    EXPECT_EQ(NewName(std::string(256, 'n').c_str()), nullptr);  // longer than any found name
}

TEST(Rewrite, ExchangesNamesAndNeverMeetsItsOwnFiles) {
    TempDir d;
    d.put("A.C", OLD);
    d.put("B.C", "b\n");
    d.put("NOTES", "n\r\n");
    capture::Child r = walk(d, {"*"});
    EXPECT_EQ(r.status, capture::kReturned);
    // The backups and the temporary file made during the search never reach
    // the callback: the search lists the directory when it starts.
    EXPECT_EQ(r.out,
              "Rewriting A.C to A.~C\nread A.C\n"
              "Rewriting B.C to B.~C\nread B.C\n"
              "Rewriting NOTES to NOTES.~\nread NOTES\n");
    EXPECT_EQ(d.files(), (Files{{"A.C", NEW},
                                {"A.~C", OLD},  // every old byte, the ones past Ctrl-Z too
                                {"B.C", "> b\r\n"},
                                {"B.~C", "b\n"},
                                {"NOTES", "> n\r\n"},
                                {"NOTES.~", "n\r\n"}}));
}

TEST(Rewrite, SecondRewriteReplacesTheFirstBackup) {
    TempDir d;
    d.put("NAME.C", "v1\n");
    d.put("NAME.~C", "unrelated\n");  // an older backup, or any file of that name
    walk(d, {"*.c"});
    EXPECT_EQ(d.files(), (Files{{"NAME.C", "> v1\r\n"}, {"NAME.~C", "v1\n"}}));
    capture::Child r = walk(d, {"*.c"});
    EXPECT_EQ(r.out, "Rewriting NAME.C to NAME.~C\nread NAME.C\n");
    EXPECT_EQ(d.files(), (Files{{"NAME.C", "> > v1\r\n"}, {"NAME.~C", "> v1\r\n"}}));
}

TEST(Rewrite, CallbackThatWritesNothingEmptiesTheFile) {
    TempDir d;
    d.put("NAME.C", OLD);
    capture::Child r = walk(d, {"NAME.C"}, silent);
    EXPECT_EQ(r.out, "Rewriting NAME.C to NAME.~C\nread NAME.C\n");
    EXPECT_EQ(d.files(), (Files{{"NAME.C", ""}, {"NAME.~C", OLD}}));
}

TEST(Rewrite, KeepsThePermissionBits) {
    for (mode_t mode : {0755, 0640, 0600, 0444}) {
        SCOPED_TRACE(mode);
        TempDir d;
        d.put("RUN.SH", "echo hi\n");
        ASSERT_EQ(::chmod(d.at("RUN.SH").c_str(), mode), 0);
        walk(d, {"*.sh"}, mark, [] { umask(022); });
        struct stat now, backup;
        ASSERT_EQ(stat(d.at("RUN.SH").c_str(), &now), 0);
        ASSERT_EQ(stat(d.at("RUN.~SH").c_str(), &backup), 0);
        EXPECT_EQ(scratch::read_raw(d.at("RUN.SH")), "> echo hi\r\n");
        EXPECT_EQ(now.st_mode & 07777, mode);
        EXPECT_EQ(backup.st_mode & 07777, mode);
    }
}

// Walks that refuse a file, or cannot finish it, or meet names that others
// made: the console, and every file left behind. In each, the old contents
// survive whole under some name, and nothing outside the file and its
// backup name is ever written.
TEST(Rewrite, RefusesWhatWouldLoseOldContents) {
    const std::string longName(254, 'L');  // its backup name is longer than the host allows
    struct Row {
        const char *what;
        Files before;
        void (*extra)(const TempDir &);
        std::vector<std::string> patterns;
        std::string console;
        Files after;
    } rows[] = {
        {"the temporary name is taken: the older backup stays",
         {{"NAME.C", OLD}, {"NAME.~C", "older backup\n"}, {"ztbpjklx.xuz", "someone's\n"}},
         nullptr,
         {"*.c"},
         "Rewriting NAME.C to NAME.~C\nCan't rename NAME.~C to ztbpjklx.xuz.\n",
         {{"NAME.C", OLD}, {"NAME.~C", "older backup\n"}, {"ztbpjklx.xuz", "someone's\n"}}},
        {"the temporary name is a link to nothing: the older backup stays",
         {{"NAME.C", OLD}, {"NAME.~C", "older backup\n"}},
         [](const TempDir &dir) { ASSERT_EQ(symlink("nowhere", (dir.path() + "/ztbpjklx.xuz").c_str()), 0); },
         {"*.c"},
         "Rewriting NAME.C to NAME.~C\nCan't rename NAME.~C to ztbpjklx.xuz.\n",
         {{"NAME.C", OLD}, {"NAME.~C", "older backup\n"}, {"ztbpjklx.xuz", "-> nowhere"}}},
        {"the backup name is the file's own",
         {{"NAME.~~~", OLD}},
         nullptr,
         {"*"},
         "Rewriting NAME.~~~ to NAME.~~~\nCan't back up NAME.~~~ to NAME.~~~.\n",
         {{"NAME.~~~", OLD}}},
        {"two files share one backup name",
         {{"NAME.CPP", "p\n"}, {"NAME.CPX", "x\n"}},
         nullptr,
         {"NAME.CP?"},
         "Rewriting NAME.CPP to NAME.~CP\nread NAME.CPP\n"
         "Rewriting NAME.CPX to NAME.~CP\nCan't back up NAME.CPX to NAME.~CP.\n",
         {{"NAME.CPP", "> p\r\n"}, {"NAME.~CP", "p\n"}, {"NAME.CPX", "x\n"}}},
        {"one file matched by two patterns",
         {{"NAME.C", "a\n"}},
         nullptr,
         {"*.c", "NAME.C"},
         "Rewriting NAME.C to NAME.~C\nread NAME.C\n"
         "Rewriting NAME.C to NAME.~C\nCan't back up NAME.C to NAME.~C.\n",
         {{"NAME.C", "> a\r\n"}, {"NAME.~C", "a\n"}}},
        {"a backup of this walk, listed when the search began",
         {{"NAME.C", "a\n"}, {"NAME.~C", "older\n"}},
         nullptr,
         {"*.*"},
         "Rewriting NAME.C to NAME.~C\nread NAME.C\n"
         "Rewriting NAME.~C to NAME.~~C\nCan't rewrite backup NAME.~C.\n",
         {{"NAME.C", "> a\r\n"}, {"NAME.~C", "a\n"}}},
        {"a backup of this walk, met by a later pattern",
         {{"NAME.C", "a\n"}},
         nullptr,
         {"*.c", "*.~c"},
         "Rewriting NAME.C to NAME.~C\nread NAME.C\n"
         "Rewriting NAME.~C to NAME.~~C\nCan't rewrite backup NAME.~C.\n",
         {{"NAME.C", "> a\r\n"}, {"NAME.~C", "a\n"}}},
        {"the backup name is a hard link to the file",
         {{"NAME.C", OLD}},
         [](const TempDir &d) { ASSERT_EQ(link(d.at("NAME.C").c_str(), d.at("NAME.~C").c_str()), 0); },
         {"*.c"},
         "Rewriting NAME.C to NAME.~C\nCan't back up NAME.C to NAME.~C.\n",
         {{"NAME.C", OLD}, {"NAME.~C", OLD}}},
        {"the backup name is a symbolic link to the file",
         {{"NAME.C", OLD}},
         [](const TempDir &d) { ASSERT_EQ(symlink("NAME.C", d.at("NAME.~C").c_str()), 0); },
         {"*.c"},
         "Rewriting NAME.C to NAME.~C\nCan't back up NAME.C to NAME.~C.\n",
         {{"NAME.C", OLD}, {"NAME.~C", "-> NAME.C"}}},
        {"the backup name is a directory",
         {{"NAME.C", OLD}, {"NAME.~C/KEEP", "k\n"}},
         nullptr,
         {"*.c"},
         "Rewriting NAME.C to NAME.~C\nCan't back up NAME.C to NAME.~C.\n",
         {{"NAME.C", OLD}, {"NAME.~C", "<dir>"}, {"NAME.~C/KEEP", "k\n"}}},
        {"backup names that link to another source and to a file outside",
         {{"src/A.C", "a\n"}, {"src/B.C", "b\n"}, {"out/KEEP.TXT", "keep\n"}},
         [](const TempDir &d) {
             ASSERT_EQ(symlink("B.C", d.at("src/A.~C").c_str()), 0);
             ASSERT_EQ(symlink("../out/KEEP.TXT", d.at("src/B.~C").c_str()), 0);
         },
         {"src/*.c"},
         "Rewriting A.C to A.~C\nread A.C\nRewriting B.C to B.~C\nread B.C\n",
         {{"out", "<dir>"},
          {"out/KEEP.TXT", "keep\n"},
          {"src", "<dir>"},
          {"src/A.C", "> a\r\n"},
          {"src/A.~C", "a\n"},
          {"src/B.C", "> b\r\n"},
          {"src/B.~C", "b\n"}}},
        {"a backup name that is a hard link to a file elsewhere",
         {{"src/A.C", "a\n"}, {"NOTES.TXT", "notes\n"}},
         [](const TempDir &d) { ASSERT_EQ(link(d.at("NOTES.TXT").c_str(), d.at("src/A.~C").c_str()), 0); },
         {"src/A.C"},
         "Rewriting A.C to A.~C\nread A.C\n",
         {{"NOTES.TXT", "notes\n"}, {"src", "<dir>"}, {"src/A.C", "> a\r\n"}, {"src/A.~C", "a\n"}}},
        {"a FIFO under the backup name",
         {{"A.C", "a\n"}, {"B.C", "b\n"}},
         [](const TempDir &d) { ASSERT_EQ(mkfifo(d.at("A.~C").c_str(), 0644), 0); },
         {"*.c"},
         "Rewriting A.C to A.~C\nCan't back up A.C to A.~C.\nRewriting B.C to B.~C\nread B.C\n",
         {{"A.C", "a\n"}, {"A.~C", "<special>"}, {"B.C", "> b\r\n"}, {"B.~C", "b\n"}}},
        {"a file that cannot be read whole",
         {{"B.C", "b\n"}},
         // Reading a process's own memory at offset 0 fails, yet it stats as a regular file.
         [](const TempDir &d) { ASSERT_EQ(symlink("/proc/self/mem", d.at("A.C").c_str()), 0); },
         {"*.c"},
         "Rewriting A.C to A.~C\nread A.C\nCan't read A.C.\nRewriting B.C to B.~C\nread B.C\n",
         {{"A.C", "-> /proc/self/mem"}, {"B.C", "> b\r\n"}, {"B.~C", "b\n"}}},
        {"the backup name is too long for the host",
         {{longName, OLD}},
         nullptr,
         {"L*"},
         "Rewriting " + longName + " to " + longName + ".~\nCan't back up " + longName + " to " + longName + ".~.\n",
         {{longName, OLD}}},
        {"the same names in two directories are two files",
         {{"NAME.C", "a\n"}, {"sub/NAME.C", "s\n"}},
         nullptr,
         {"*.c", "sub/*.c"},
         "Rewriting NAME.C to NAME.~C\nread NAME.C\nRewriting NAME.C to NAME.~C\nread NAME.C\n",
         {{"NAME.C", "> a\r\n"},
          {"NAME.~C", "a\n"},
          {"sub", "<dir>"},
          {"sub/NAME.C", "> s\r\n"},
          {"sub/NAME.~C", "s\n"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        TempDir d;
        for (const auto &f : row.before) d.put(f.first, f.second);
        if (row.extra) row.extra(d);
        capture::Child r = walk(d, row.patterns);
        EXPECT_EQ(r.status, capture::kReturned);
        EXPECT_EQ(r.out, row.console);
        EXPECT_EQ(d.files(), row.after);
    }
}

// A rename that fails, alone or together with the undo that follows it.
// Calls are counted from 1: 1 exchanges the temporary file, which holds the
// new contents, with the file; 2 moves the old contents, now under the
// temporary name, to the backup name; 3 is the exchange taken back after a
// failed 2. The older backup stays whenever the exchange does not complete.
TEST(Rewrite, UndoesTheRenamesBeforeOneThatFails) {
    struct Row {
        unsigned fail;
        std::string console;
        Files after;
    } rows[] = {
        {1u << 0, "Can't rename ztbpjklx.xuz to NAME.C.\n", {{"NAME.C", OLD}, {"NAME.~C", "older\n"}}},
        {1u << 1, "Can't rename ztbpjklx.xuz to NAME.~C.\n", {{"NAME.C", OLD}, {"NAME.~C", "older\n"}}},
        {1u << 1 | 1u << 2, "Can't rename ztbpjklx.xuz to NAME.~C.\nCan't rename ztbpjklx.xuz to NAME.C.\n",
         {{"NAME.C", NEW}, {"NAME.~C", "older\n"}, {"ztbpjklx.xuz", OLD}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.console);
        TempDir d;
        d.put("NAME.C", OLD);
        d.put("NAME.~C", "older\n");
        capture::Child r = walk(d, {"*.c"}, mark, [&] {
            rename_calls = 0;
            fail_renames = row.fail;
        });
        EXPECT_EQ(r.out, "Rewriting NAME.C to NAME.~C\nread NAME.C\n" + row.console);
        EXPECT_EQ(d.files(), row.after);
    }

    // The walk goes on with the next file, which is rewritten in full.
    TempDir d;
    d.put("A.C", "a\n");
    d.put("B.C", "b\n");
    capture::Child r = walk(d, {"*.c"}, mark, [] {
        rename_calls = 0;
        fail_renames = 1u << 1;
    });
    EXPECT_EQ(r.out,
              "Rewriting A.C to A.~C\nread A.C\nCan't rename ztbpjklx.xuz to A.~C.\n"
              "Rewriting B.C to B.~C\nread B.C\n");
    EXPECT_EQ(d.files(), (Files{{"A.C", "a\n"}, {"B.C", "> b\r\n"}, {"B.~C", "b\n"}}));
}

// Where renameat2 refuses its flags, each move is a link and an unlink. An
// unlink that fails takes its link back, so the exchange is undone whole:
// the file keeps its old contents, the older backup stays, and no file of
// the move is left behind. Unlinks counted from 1: the new contents moved
// aside, the file moved to the temporary name, the new contents moved in.
TEST(Rewrite, MovesMadeOfLinksUndoAFailingUnlink) {
#ifndef __linux__
    GTEST_SKIP() << "only renameat2 is refused here; this host renames another way";
#endif
    const Files undone = {{"NAME.C", OLD}, {"NAME.~C", "older\n"}};
    const Files done = {{"NAME.C", NEW}, {"NAME.~C", OLD}};
    struct Row {
        int fail;
        std::string console;
        Files after;
    } rows[] = {
        {0, "", done},
        {1, "Can't rename ztbpjklx.xuz to NAME.C.\n", undone},
        {2, "Can't rename ztbpjklx.xuz to NAME.C.\n", undone},
        {3, "Can't rename ztbpjklx.xuz to NAME.C.\n", undone},
        {4, "", done},  // past the moves
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fail);
        TempDir d;
        d.put("NAME.C", OLD);
        d.put("NAME.~C", "older\n");
        capture::Child r = walk(d, {"*.c"}, mark, [&] {
            refuse_rename_flags = true;
            unlinks = 0;
            fail_unlink = row.fail;
        });
        EXPECT_EQ(r.out, "Rewriting NAME.C to NAME.~C\nread NAME.C\n" + row.console);
        EXPECT_EQ(d.files(), row.after);
    }
    // A later rewrite finds the directory as free as before.
    TempDir d;
    d.put("NAME.C", OLD);
    walk(d, {"*.c"}, mark, [] {
        refuse_rename_flags = true;
        unlinks = 0;
        fail_unlink = 2;
    });
    capture::Child r = walk(d, {"*.c"}, mark, [] { refuse_rename_flags = true; });
    EXPECT_EQ(r.out, "Rewriting NAME.C to NAME.~C\nread NAME.C\n");
    EXPECT_EQ(d.files(), done);
}

// New contents that cannot be written whole, or given the file's mode, are
// given up: the file and its older backup keep their bytes.
TEST(Rewrite, NewContentsThatFailLeaveEveryNameAsItWas) {
    struct Row {
        bool *fault;
        FILEFUNC routine;
        std::string console;
    } rows[] = {
        {&fail_writes, flood, "Can't write ztbpjklx.xuz.\n"},  // the disk is full
        {&fail_chmod, mark, "Can't set the mode of ztbpjklx.xuz.\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.console);
        TempDir d;
        d.put("NAME.C", OLD);
        d.put("NAME.~C", "older\n");
        capture::Child r = walk(d, {"*.c"}, row.routine, [&] { *row.fault = true; });
        EXPECT_EQ(r.out, "Rewriting NAME.C to NAME.~C\nread NAME.C\n" + row.console);
        EXPECT_EQ(d.files(), (Files{{"NAME.C", OLD}, {"NAME.~C", "older\n"}}));
    }
}

// A signal that ends the walk while the callback writes (any that ends a
// process by default) leaves the file and its older backup as they were,
// and no temporary file.
int ending_signal = 0;

void ended_while_writing(FILE *in, FILE *out, char *name) {
    mark(in, out, name);
    fflush(out);
    raise(ending_signal);
}

TEST(Rewrite, SignalWhileWritingKeepsTheOlderBackup) {
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGALRM, SIGXCPU}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir d;
        d.put("NAME.C", OLD);
        d.put("NAME.~C", "older\n");
        capture::Child r = walk(d, {"*.c"}, ended_while_writing, [sig] { ending_signal = sig; });
        EXPECT_EQ(r.status, -1);  // ended by the signal
        EXPECT_EQ(d.files(), (Files{{"NAME.C", OLD}, {"NAME.~C", "older\n"}}));
    }
}

// Another user of the directory, during the callback: the new contents are
// never readable by anyone the file itself keeps out, a backup name
// swapped for a link to a file elsewhere changes nothing there, and a file
// swapped for a link keeps the link.
std::string outside;  // a file of the user's elsewhere

// What uid 65534 gets from `cat name` in the current directory: its output,
// or "refused".
std::string read_as_nobody(const char *name) {
    std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups cat " + std::string(name) + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "no shell";
    std::string got;
    char buf[256];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) got.append(buf, n);
    return pclose(p) == 0 ? got : "refused";
}

void read_by_another_user(FILE *in, FILE *out, char *name) {
    mark(in, out, name);
    fflush(out);
    // Wherever the new contents are: under the backup name or the temporary one.
    std::string got = read_as_nobody("probe") + "|" + read_as_nobody("NAME.~C") + "|" + read_as_nobody("ztbpjklx.xuz");
    fprintf(stderr, "%s\n", got.c_str());
}

void backup_swapped(FILE *in, FILE *out, char *name) {
    mark(in, out, name);
    if (unlink("NAME.~C") != 0 || symlink(outside.c_str(), "NAME.~C") != 0) printf("swap failed\n");
}

void file_swapped(FILE *in, FILE *out, char *name) {
    mark(in, out, name);
    if (unlink("NAME.C") != 0 || symlink(outside.c_str(), "NAME.C") != 0) printf("swap failed\n");
}

TEST(Rewrite, AnotherUserDuringTheCallback) {
    const std::string secret = "password=hunter2\n";
    struct Row {
        const char *what;
        FILEFUNC routine;
        std::string console;
        std::function<Files(const std::string &)> after;  // given the directory's name for the link
    } rows[] = {
        {"the backup name becomes a link to a file elsewhere", backup_swapped,
         "Rewriting NAME.C to NAME.~C\nread NAME.C\n",
         [&](const std::string &) { return Files{{"NAME.C", "> " + secret.substr(0, 16) + "\r\n"}, {"NAME.~C", secret}}; }},
        {"the file becomes a link to a file elsewhere", file_swapped,
         "Rewriting NAME.C to NAME.~C\nread NAME.C\nCan't rename ztbpjklx.xuz to NAME.C.\n",
         [&](const std::string &link) { return Files{{"NAME.C", "-> " + link}, {"NAME.~C", "older\n"}}; }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        TempDir d, elsewhere;
        outside = elsewhere.at("keep.txt");
        elsewhere.put("keep.txt", "keep\n");
        ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
        d.put("NAME.C", secret);
        d.put("NAME.~C", "older\n");
        ASSERT_EQ(::chmod(d.at("NAME.C").c_str(), 0600), 0);
        capture::Child r = walk(d, {"*.c"}, row.routine);
        EXPECT_EQ(r.status, capture::kReturned);
        EXPECT_EQ(r.out, row.console);
        EXPECT_EQ(d.files(), row.after(outside));
        EXPECT_EQ(elsewhere.files(), (Files{{"keep.txt", "keep\n"}}));
        struct stat st;
        ASSERT_EQ(stat(outside.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(lstat(d.at("NAME.C").c_str(), &st), 0);
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(st.st_mode & 07777, 0600u);  // the new contents with the file's own mode
        }
    }

    // A second user, while the new contents are written.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    if (access("/usr/bin/setpriv", X_OK) != 0) PROTOSIFT_MISSING("setpriv(1) to be another user");
    TempDir d;
    d.put("NAME.C", secret);
    d.put("probe", "open\n");
    ASSERT_EQ(::chmod(d.at("NAME.C").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
    capture::Child r = walk(d, {"*.c"}, read_by_another_user);
    if (r.out.find("read NAME.C\nrefused|") != std::string::npos) GTEST_SKIP() << "uid 65534 cannot reach " << d.path();
    EXPECT_EQ(r.out, "Rewriting NAME.C to NAME.~C\nread NAME.C\nopen\n|refused|refused\n");
}

TEST(Rewrite, FileThatCannotBeOpenedKeepsItsOlderBackup) {
    TempDir d;
    d.put("A.C", "a\n");
    d.put("B.C", "b\n");
    d.put("B.~C", "older\n");
    capture::Child r = walk(d, {"?.c"}, vanish_b);  // B.C is gone when its turn comes
    EXPECT_EQ(r.out, "Rewriting A.C to A.~C\nread A.C\nRewriting B.C to B.~C\nCan't open B.C.\n");
    EXPECT_EQ(d.files(), (Files{{"A.C", "> a\r\n"}, {"A.~C", "a\n"}, {"B.~C", "older\n"}}));
}

// Another process moves the start directory while the walk is in a
// subdirectory: the walk comes back to it wherever it now is, rewrites each
// file once, and tells directories apart by what they are, not by path.
std::string moved_from, moved_to;

void move_start(FILE *in, FILE *out, char *name) {
    if (!moved_from.empty() && rename(moved_from.c_str(), moved_to.c_str()) == 0) moved_from.clear();
    mark(in, out, name);
}

TEST(Rewrite, StartDirectoryMovedDuringTheWalk) {
    TempDir d;
    d.put("start/A.C", "a\n");
    d.put("start/sub/A.C", "s\n");
    moved_from = d.at("start");
    moved_to = d.at("moved");
    capture::Child r = capture::run(
        [&] {
            if (chdir(moved_from.c_str()) != 0) _exit(126);
            char sub[] = "sub/*.c", top[] = "*.c";
            char *patterns[] = {sub, top};
            FileRecurse(2, patterns, "Rewriting", move_start, 1);
            char *cwd = ::getcwd(nullptr, 0);
            if (cwd == nullptr || fs::path(cwd) != fs::canonical(moved_to)) printf("not back in the start directory\n");
            free(cwd);
        },
        true);
    EXPECT_EQ(r.status, capture::kReturned);
    EXPECT_EQ(r.out, "Rewriting A.C to A.~C\nread A.C\nRewriting A.C to A.~C\nread A.C\n");
    EXPECT_EQ(d.files(), (Files{{"moved", "<dir>"},
                                {"moved/A.C", "> a\r\n"},
                                {"moved/A.~C", "a\n"},
                                {"moved/sub", "<dir>"},
                                {"moved/sub/A.C", "> s\r\n"},
                                {"moved/sub/A.~C", "s\n"}}));
}

// A signal that ends the walk at any moment leaves every file under its own
// name, with its old contents or, with the exchange complete, its new ones
// and the old under the backup name; never a temporary file.
TEST(Rewrite, SignalsNeverLeaveAnExchangeHalfDone) {
    constexpr int kFiles = 1500;
    const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGTERM, SIGINT};
    unsigned seed = static_cast<unsigned>(time(nullptr));
    SCOPED_TRACE("seed " + std::to_string(seed));
    int interrupted = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir d;
        char name[16];
        for (int i = 0; i < kFiles; ++i) {
            snprintf(name, sizeof name, "F%04d.C", i);
            d.put(name, std::to_string(i) + "\n");
        }
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || chdir(d.path().c_str()) != 0) _exit(126);
            char all[] = "*.c";
            char *patterns[] = {all};
            FileRecurse(1, patterns, "Rewriting", mark, 1);
            _exit(0);
        }
        usleep(2000 + rand_r(&seed) % 80000);
        kill(pid, signals[round]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), signals[round]);
            ++interrupted;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        Files after = d.files();
        EXPECT_EQ(after.count("ztbpjklx.xuz"), 0u);
        for (int i = 0; i < kFiles; ++i) {
            snprintf(name, sizeof name, "F%04d.C", i);
            const std::string old = std::to_string(i) + "\n";
            auto file = after.find(name);
            ASSERT_NE(file, after.end()) << name << " is gone";
            if (file->second == old) continue;
            EXPECT_EQ(file->second, "> " + std::to_string(i) + "\r\n") << name;
            snprintf(name, sizeof name, "F%04d.~C", i);
            EXPECT_EQ(after[name], old) << name;
        }
    }
    RecordProperty("interrupted", interrupted);
}

}  // namespace
