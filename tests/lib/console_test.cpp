// The console messages: banner, usage line and fatal error. usage and fatal
// end the process, so each runs in a child whose output is compared byte
// for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "capture.h"
#include "toollib.h"

const char *usage_text = "[-a] [-q] [-fdest] files";
ARGLIST ArgList[] = {{0, 0, nullptr}};

namespace {

TEST(Usage, ShortNameAndExactLine) {
    struct Case {
        const char *prog;
        const char *shown;
    } cases[] = {
        {"C:\\BIN\\TOOL.EXE", "TOOL"},
        {"A:TOOL.EXE", "TOOL"},
        {"TOOL.V2.EXE", "TOOL.V2"},
        {"C:\\BIN\\TOOL", "TOOL"},
        {"C:\\X/TOOL.EXE", "X/TOOL"},  // a backslash wins over a later '/'
        {"/usr/local/bin/protosift", "protosift"},
        {"./build/protosift.bin", "protosift"},
        {"C:\\DIR.X\\TOOL", "TOOL"},  // only the short name's dot counts
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prog);
        capture::Child child = capture::run([&] { usage(c.prog); });
        EXPECT_EQ(child.status, 0);
        EXPECT_EQ(child.out, std::string("\nUsage: ") + c.shown + " [-a] [-q] [-fdest] files\n");
        EXPECT_EQ(child.err, "");
    }
}

// A usage line that could not be written is reported, not taken for success.
TEST(Usage, UnwritableStandardOutput) {
    capture::Child child = capture::run([] {
        int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, 1) < 0) _exit(127);
        usage("protosift");
    });
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, "Can't write standard output.\n");
}

TEST(Banner, FramedByBlankLines) {
    capture::Child child = capture::run([] { banner("protosift %s, %d", "1.0", 42); });
    EXPECT_EQ(child.status, capture::kReturned);
    EXPECT_EQ(child.out, "\nprotosift 1.0, 42\n\n");
    EXPECT_EQ(child.err, "");
}

TEST(Fatal, MessageOnStdoutAndStatusOne) {
    struct Case {
        const char *text;
        const char *out;
    } cases[] = {
        {"Can't open destination OUT.H.\n", "Fatal error: Can't open destination OUT.H.\n"},
        {"no line end", "Fatal error: no line end"},  // the line stays open
        {"", "Fatal error: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        capture::Child child = capture::run([&] { fatal("%s", c.text); });
        EXPECT_EQ(child.status, 1);
        EXPECT_EQ(child.out, c.out);
        EXPECT_EQ(child.err, "");
    }
    EXPECT_EXIT(fatal("x %d", 7), testing::ExitedWithCode(1), "");
}

// Output still buffered when the process ends is written, after what came
// before it.
TEST(Fatal, FlushesEarlierOutput) {
    capture::Child child = capture::run([] {
        banner("v1");
        fatal("Can't open destination %s.\n", "X");
    });
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.out, "\nv1\n\nFatal error: Can't open destination X.\n");
}

// A program that uses the library gets the console's conventions from it,
// without setting anything up itself: standard error unbuffered, standard
// output in 512-byte blocks when it is not a terminal.
TEST(Console, LibrarySetsUpTheConsoleItself) {
    std::string path = capture::temp_file();
    ASSERT_FALSE(path.empty());
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
        banner("%s", std::string(600, 'x').c_str());
        int argc = 2;
        char prog[] = "prog", bad[] = "-z";
        char *argv[] = {prog, bad, nullptr};
        parse_args(&argc, argv, 0);
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string banner_text = "\n" + std::string(600, 'x') + "\n\n";
    // Standard error came between two blocks of standard output: not before
    // all of it (a bigger buffer) and not behind it (no buffer).
    const std::string message = "Invalid Arg: -z\n", both = scratch::read_raw(path);
    size_t at = both.find(message);
    ASSERT_NE(at, std::string::npos) << both;
    EXPECT_GE(at, 512u);
    EXPECT_LT(at, banner_text.size());
    EXPECT_EQ(both.substr(0, at) + both.substr(at + message.size()), banner_text);
    unlink(path.c_str());
}

}  // namespace
