// The console messages: banner, usage line and fatal error. usage and fatal
// end the process, so each runs in a child whose output is compared byte
// for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "capture.h"
#include "toollib.h"

const char *usage_text = "[-a] [-q] [-fdest] files";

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

}  // namespace
