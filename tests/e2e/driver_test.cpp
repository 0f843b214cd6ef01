// The whole program, end to end: arguments in, exact bytes out.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#ifdef _WIN32
#include <regex>  // MinGW has no <regex.h>
#else
#include <regex.h>
#endif

#include "cli.h"
#include "fixture.h"

namespace {

using cli::crlf;
using cli::Files;
using cli::Options;
using cli::Result;
using cli::Sandbox;
using Args = std::vector<std::string>;
using Names = std::vector<std::string>;

using fixture::heading;
using fixture::kBanner;
using fixture::kEpilogue;
using fixture::kPrologue;
using fixture::kUsage;
using fixture::progress;
using fixture::quiet_file;

// The time-stamp comment as unstamp() leaves it, before crlf().
const std::string kStamp = "\n/* PRotoSift 1.00 <time> */\n";

// The time-stamp comment, in its exact format (POSIX extended syntax).
const char kStampPattern[] =
    "/\\* PRotoSift 1\\.00 (Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday) "
    "(January|February|March|April|May|June|July|August|September|October|November|December) "
    "[0-9]{2}, [0-9]{4}  [0-9]{2}:[0-9]{2}:[0-9]{2} \\*/";

// The first time stamp in `bytes`: its offset and text, or npos and "".
std::pair<size_t, std::string> find_stamp(const std::string &bytes) {
#ifdef _WIN32
    static const std::regex re(kStampPattern, std::regex::extended);
    std::smatch m;
    if (!std::regex_search(bytes, m, re)) return {std::string::npos, ""};
    return {static_cast<size_t>(m.position(0)), m.str(0)};
#else
    regex_t re;
    if (regcomp(&re, kStampPattern, REG_EXTENDED) != 0) throw std::logic_error("bad stamp pattern");
    regmatch_t m;
    int found = regexec(&re, bytes.c_str(), 1, &m, 0);
    regfree(&re);
    if (found != 0) return {std::string::npos, ""};
    size_t at = static_cast<size_t>(m.rm_so), len = static_cast<size_t>(m.rm_eo - m.rm_so);
    return {at, bytes.substr(at, len)};
#endif
}

// Replaces the time stamp of the exact format by "<time>"; a stamp of any
// other format is left for the comparison to show.
std::string unstamp(const std::string &bytes) {
    auto [at, stamp] = find_stamp(bytes);
    std::string text = bytes;
    if (at != std::string::npos) text.replace(at, stamp.size(), "/* PRotoSift 1.00 <time> */");
    return text;
}

// A named destination written without -q around `body`, as unstamp leaves it.
std::string stamped_file(const std::string &body) { return crlf(kStamp + kPrologue + body + kEpilogue); }

Names names(std::initializer_list<const char *> list) { return Names(list.begin(), list.end()); }

Names sorted(Names list) {
    std::sort(list.begin(), list.end());
    return list;
}

// ---------------------------------------------------------------------------
// Runs that end with the usage line: no destination is opened, status 0.

struct UsageCase {
    const char *what;
    Args args;
    std::string err;
};

TEST(Usage, BannerThenUsageAndNothingWritten) {
    const UsageCase cases[] = {
        {"no arguments", {}, ""},
        {"only flags", {"-a", "-q"}, ""},
        {"grouped flags", {"-aq"}, ""},
        {"only a destination", {"-fout.h"}, ""},
        {"every switch", {"-a", "-Q", "-fout.h"}, ""},
        {"unknown letter", {"-x", "a.c"}, "Invalid Arg: -x\n"},
        {"unknown letter after a destination", {"-fout.h", "-z", "a.c"}, "Invalid Arg: -z\n"},
        {"slash prefix", {"/x", "a.c"}, "Invalid Arg: /x\n"},
        {"plus prefix", {"+k", "-fout.h", "a.c"}, "Invalid Arg: +k\n"},
        {"bad letters in order", {"-x", "a.c", "-aYq", "-", "-fout.h"},
         "Invalid Arg: -x\nInvalid Arg: -aYq\nInvalid Arg: -\n"},
    };
    for (const UsageCase &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box({{"a.c", ";*int a(void);\n"}, {"old.h", "old bytes\r\n"}});
        Result r = box.run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kBanner + kUsage);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(box.list(), names({"a.c", "old.h"}));
    }
}

// A bad switch that names an existing file or directory (a name the shell
// expanded, or an absolute path) gets one more line: how to write it as a
// pattern. A valid switch never does, whatever it names.
TEST(Usage, HintForABadSwitchThatNamesAPath) {
    PROTOSIFT_POSIX_ONLY("absolute paths that begin with /");
    Sandbox box({{"-x.c", ";*int x(void);\n"}, {"+k.c", ";*int k(void);\n"}, {"-d/a.c", ";*int a(void);\n"},
                 {"b.c", ";*int b(void);\n"}});
    const std::string root = box.path();
    auto hint = [](const std::string &as) { return "Write " + as + " to use it as a pattern.\n"; };
    const UsageCase cases[] = {
        {"a file whose name begins with -", {"-x.c", "b.c"}, "Invalid Arg: -x.c\n" + hint("./-x.c")},
        {"a file whose name begins with +", {"b.c", "+k.c"}, "Invalid Arg: +k.c\n" + hint("./+k.c")},
        {"a directory", {"-d", "b.c"}, "Invalid Arg: -d\n" + hint("./-d")},
        {"a quoted pattern in a directory", {"-d/*.c"}, "Invalid Arg: -d/*.c\n" + hint("./-d/*.c")},
        {"an absolute file", {root + "/b.c"}, "Invalid Arg: " + root + "/b.c\n" + hint("c:" + root + "/b.c")},
        {"an absolute quoted pattern", {root + "/*.c"}, "Invalid Arg: " + root + "/*.c\n" + hint("c:" + root + "/*.c")},
        {"names the shell expanded", {root + "/b.c", root + "/-x.c"},
         "Invalid Arg: " + root + "/b.c\n" + hint("c:" + root + "/b.c") + "Invalid Arg: " + root + "/-x.c\n" +
             hint("c:" + root + "/-x.c")},
        {"a name that is not there", {"-y.c", root + "/y.c", root + "/none/*.c"},
         "Invalid Arg: -y.c\nInvalid Arg: " + root + "/y.c\nInvalid Arg: " + root + "/none/*.c\n"},
        {"case as given: -X.C is not -x.c", {"-X.C", "b.c"}, "Invalid Arg: -X.C\n"},
    };
    for (const UsageCase &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = box.run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kBanner + kUsage);
        EXPECT_EQ(r.err, c.err);
    }

    // The forms the hint gives read what was meant.
    Result r = box.run({"-q", "-fout.h", "./-x.c", "./+k.c", "./-d/*.c", "c:" + root + "/b.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("out.h"), quiet_file("  int x(void);\n  int k(void);\n  int a(void);\n  int b(void);\n"));

    // A valid switch that names a file is taken as the switch, with no hint.
    r = box.run({"-fb.c", "-x.c"});
    EXPECT_EQ(r.err, "Invalid Arg: -x.c\n" + hint("./-x.c"));
    r = box.run({"-q", "-fb.c", "./-x.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("b.c"), quiet_file("  int x(void);\n"));
}

// --help and --version are whole arguments, met wherever they stand; any
// other spelling is a switch argument as before.
TEST(Usage, HelpAndVersion) {
    const std::string help = kUsage +
                             "  -a            append a whole new header to dest instead of replacing it\n"
                             "  -q            quiet: no time-stamp comment and no file headings\n"
                             "  -fdest        write the header to dest (else marker lines to standard output)\n"
                             "  --guard=NAME  guard the header with the macro NAME (default __ZIRBOPROT__)\n"
                             "  --c89         write the frame's comments as /* */, which C89 takes\n"
                             "  --lf          end the lines of dest with LF alone (default CR LF)\n"
                             "  --silent      no banner and no progress lines; every message on standard error\n"
                             "  --help        print this help and end\n"
                             "  --version     print the version and end\n"
                             "  @file         read patterns from file, one a line, in place of @file\n";
    const std::string version = "ProtoSift 1.0.0\n";
    struct Case {
        const char *what;
        Args args;
        std::string out, err;
    } cases[] = {
        {"--help", {"--help"}, help, ""},
        {"--help among switches and patterns", {"-q", "-fout.h", "a.c", "--help"}, help, ""},
        {"--help before a bad switch", {"-x", "--help"}, help, ""},
        {"--version", {"--version"}, version, ""},
        {"the first of the two", {"--version", "--help"}, version, ""},
        {"--helpx", {"--helpx", "a.c"}, kUsage, "Invalid Arg: --helpx\n"},
        {"--HELP", {"--HELP", "a.c"}, kUsage, "Invalid Arg: --HELP\n"},
        {"-help", {"-help", "a.c"}, kUsage, "Invalid Arg: -help\n"},
        {"--version=1", {"--version=1", "a.c"}, kUsage, "Invalid Arg: --version=1\n"},
        {"--", {"--", "a.c"}, kUsage, "Invalid Arg: --\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box({{"a.c", ";*int a(void);\n"}});
        Result r = box.run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kBanner + c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(box.list(), names({"a.c"}));
    }
}

TEST(Usage, ExistingDestinationUntouched) {
    Sandbox box({{"old.h", "old bytes\r\n"}});
    for (const Args &args : {Args{"-fold.h"}, Args{"-a", "-fold.h"}, Args{"-fold.h", "-x", "a.c"}}) {
        Result r = box.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(box.read("old.h"), "old bytes\r\n");
    }
}

// Element 0 is the program's path, even when it begins with '/'; the usage
// line shows its short name.
TEST(Usage, ProgramNameFromElementZero) {
    if (getenv("PROTOSIFT_TEST_WRAPPER") != nullptr) GTEST_SKIP() << "a wrapper sets element 0 itself";
    Sandbox box;
    Options renamed;
    renamed.argv0 = "/opt/tools/psift.exe";
    Result r = box.run({}, renamed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + "\nUsage: psift [-aq] -fdest ...\n");
    EXPECT_EQ(r.err, "");
    renamed.argv0 = "/opt/tools/ps\x1b[2Jift.exe";
    EXPECT_EQ(box.run({}, renamed).out, kBanner + "\nUsage: ps?[2Jift [-aq] -fdest ...\n");
}

// ---------------------------------------------------------------------------
// The console streams: standard error is unbuffered, standard output goes
// out in 512-byte blocks when it is not a terminal.

TEST(Console, StderrOvertakesBufferedStdout) {
    Sandbox box;
    Options merged;
    merged.merged = true;
    Result r = box.run({"-x"}, merged);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.merged, "Invalid Arg: -x\n" + kBanner + kUsage);
}

TEST(Console, StdoutGoesOutIn512ByteBlocks) {
    // MinGW's formatted output writes each message at once.
    PROTOSIFT_POSIX_ONLY("stdio that buffers formatted output in blocks");
    std::string markers;
    for (int i = 0; markers.size() < 600; ++i) markers += ";*int f" + std::to_string(i) + "(void);\n";
    Sandbox box({{"big.c", markers}});
    Args args{"big.c", "none.c"};
    Result separate = box.run(args);
    ASSERT_GT(separate.out.size(), 512u);
    ASSERT_LT(separate.out.size(), 1024u);
    EXPECT_EQ(separate.err, "No Such Files none.c.\n");

    Options merged;
    merged.merged = true;
    Result r = box.run(args, merged);
    EXPECT_EQ(r.merged, separate.out.substr(0, 512) + separate.err + separate.out.substr(512));
}

// ---------------------------------------------------------------------------
// The destination.

TEST(Destination, SwitchSpellings) {
    struct Case {
        Args args;
        const char *dest;
    };
    const Case cases[] = {
        {{"-q", "-fout.h", "a.c"}, "out.h"},
        {{"-Q", "-Fout.h", "a.c"}, "out.h"},
        {{"-qfout.h", "a.c"}, "out.h"},
        {{"/q", "/fout.h", "a.c"}, "out.h"},
        {{"+q", "+fout.h", "a.c"}, "out.h"},
        {{"a.c", "-fout.h", "-q"}, "out.h"},
        {{"-q", "-fOUT.H", "a.c"}, "OUT.H"},
        {{"-q", "-ffirst.h", "-fsecond.h", "a.c"}, "second.h"},
        {{"-q", "-ffirst.h", "a.c", "-Fsecond.h"}, "second.h"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1] + " ... -> " + c.dest);
        Sandbox box({{"a.c", ";*int a(void);\n"}});
        Result r = box.run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kBanner + progress("a.c"));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.list(), sorted({"a.c", c.dest}));
        EXPECT_EQ(box.read(c.dest), quiet_file("  int a(void);\n"));
    }
}

TEST(Destination, TextAfterFIsTheNameEvenIfItHoldsSwitchLetters) {
    Sandbox box({{"a.c", ";*int a(void);\n"}});
    Result r = box.run({"-fqa", "a.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.list(), names({"a.c", "qa"}));
    // Neither -q nor -a took effect: the time stamp is there.
    EXPECT_EQ(unstamp(box.read("qa")), stamped_file(heading(33, "A.c") + "  int a(void);\n"));
}

TEST(Destination, CannotBeOpened) {
    struct Case {
        Args args;
        std::string name;
    };
    const Case cases[] = {
        {{"-fnodir/out.h", "a.c"}, "nodir/out.h"},
        {{"-a", "-fnodir/out.h", "a.c"}, "nodir/out.h"},
        {{"-fsub", "a.c"}, "sub"},  // a directory
        {{"-f", "a.c"}, ""},        // a lone -f names the empty file
        {{"-qf", "a.c"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.front());
        Sandbox box({{"a.c", ";*int a(void);\n"}});
        box.mkdir("sub");
        Result r = box.run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner + "Fatal error: Can't open destination " + c.name + ".\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.list(), names({"a.c", "sub/"}));
    }
}

TEST(Destination, NamedRelativeToTheStartDirectory) {
    Sandbox box({{"src/a.c", ";*int a(void);\n"}, {"src/sub/b.c", ";*int b(void);\n"}});
    Options in_src;
    in_src.cwd = "src";
    Result r = box.run({"-q", "-f../out.h", "sub/*.c", "*.c"}, in_src);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + progress("b.c") + progress("a.c"));
    EXPECT_EQ(box.list(), names({"out.h", "src/", "src/a.c", "src/sub/", "src/sub/b.c"}));
    EXPECT_EQ(box.read("out.h"), quiet_file("  int b(void);\n  int a(void);\n"));
}

TEST(Destination, ReplacedWithoutAppend) {
    Sandbox box({{"a.c", ";*int a(void);\n"}, {"out.h", "older and longer bytes\r\n"}});
    EXPECT_EQ(box.run({"-q", "-fout.h", "a.c"}).status, 0);
    EXPECT_EQ(box.read("out.h"), quiet_file("  int a(void);\n"));
}

TEST(Destination, AppendWritesASecondWholeHeader) {
    const std::string first = quiet_file("  int a(void);\n");
    const std::string second = quiet_file("  int b(void);\n");
    for (const Args &args : {Args{"-a", "-q", "-fout.h", "b.c"}, Args{"-A", "-Q", "-Fout.h", "b.c"},
                             Args{"-aqfout.h", "b.c"}, Args{"b.c", "+qa", "/fout.h"}}) {
        SCOPED_TRACE(args.front());
        Sandbox box({{"a.c", ";*int a(void);\n"}, {"b.c", ";*int b(void);\n"}});
        ASSERT_EQ(box.run({"-q", "-fout.h", "a.c"}).status, 0);
        ASSERT_EQ(box.read("out.h"), first);
        Result r = box.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kBanner + progress("b.c"));
        EXPECT_EQ(box.read("out.h"), first + second);
    }
}

TEST(Destination, AppendKeepsEveryOldByteAndCreatesAMissingFile) {
    // Old bytes that end in mid-line stay exactly as they were.
    Sandbox box({{"a.c", ";*int a(void);\n"}, {"old.h", "\x1a odd\r\r\nbytes"}});
    EXPECT_EQ(box.run({"-a", "-fold.h", "a.c"}).status, 0);
    const std::string old = box.read("old.h");
    ASSERT_EQ(old.substr(0, 13), "\x1a odd\r\r\nbytes");
    EXPECT_EQ(unstamp(old.substr(13)), stamped_file(heading(33, "A.c") + "  int a(void);\n"));

    EXPECT_EQ(box.run({"-aq", "-fnew.h", "a.c"}).status, 0);
    EXPECT_EQ(box.read("new.h"), quiet_file("  int a(void);\n"));
}

// ---------------------------------------------------------------------------
// The header's layout, written out in full.

const Files kThreeSources = {
    {"alpha.c",
     "#include <stdio.h>\n"
     "/*\n"
     ";*int alpha_one(int x);\n"
     ";*char *alpha_two(const char *s);\n"
     "*/\n"
     "int alpha_one(int x) { return x; }\n"},
    {"empty.c", ""},
    {"zeta.c", "/* ;*not a marker */\n;*void zeta(void);\n"},
};

TEST(Layout, NamedDestination) {
    Sandbox box(kThreeSources);
    Result r = box.run({"-fproto.h", "*.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + progress("alpha.c") + progress("empty.c") + progress("zeta.c"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.list(), names({"alpha.c", "empty.c", "proto.h", "zeta.c"}));

    const std::string bytes = box.read("proto.h");
    auto [at, stamp] = find_stamp(bytes);
    ASSERT_EQ(at, 2u) << bytes;
    EXPECT_EQ(bytes.substr(0, 2) + "/* PRotoSift 1.00 <time> */" + bytes.substr(2 + stamp.size()),
              "\r\n"
              "/* PRotoSift 1.00 <time> */\r\n"
              "\r\n"
              "#ifndef __ZIRBOPROT__\r\n"
              "#define __ZIRBOPROT__\r\n"
              "\r\n"
              "#ifdef __cplusplus\r\n"
              "extern \"C\" {\r\n"
              "#endif // __cplusplus\r\n"
              "\r\n"
              "                               /* Alpha.c */\r\n"
              "\r\n"
              "  int alpha_one(int x);\r\n"
              "  char *alpha_two(const char *s);\r\n"
              "\r\n"
              "                               /* Empty.c */\r\n"
              "\r\n"
              "\r\n"
              "                               /* Zeta.c */\r\n"
              "\r\n"
              "  void zeta(void);\r\n"
              "\r\n"
              "#ifdef __cplusplus\r\n"
              "}\r\n"
              "#endif // __cplusplus\r\n"
              "#endif // __ZIRBOPROT__\r\n");
}

TEST(Layout, NamedDestinationQuiet) {
    Sandbox box(kThreeSources);
    Result r = box.run({"-q", "-fproto.h", "*.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + progress("alpha.c") + progress("empty.c") + progress("zeta.c"));
    EXPECT_EQ(box.read("proto.h"),
              "\r\n"
              "#ifndef __ZIRBOPROT__\r\n"
              "#define __ZIRBOPROT__\r\n"
              "\r\n"
              "#ifdef __cplusplus\r\n"
              "extern \"C\" {\r\n"
              "#endif // __cplusplus\r\n"
              "  int alpha_one(int x);\r\n"
              "  char *alpha_two(const char *s);\r\n"
              "  void zeta(void);\r\n"
              "\r\n"
              "#ifdef __cplusplus\r\n"
              "}\r\n"
              "#endif // __cplusplus\r\n"
              "#endif // __ZIRBOPROT__\r\n");
}

TEST(Layout, StandardOutputCarriesOnlyTheMarkerLines) {
    const std::string expected = kBanner + progress("alpha.c") +
                                 "  int alpha_one(int x);\n"
                                 "  char *alpha_two(const char *s);\n" +
                                 progress("empty.c") + progress("zeta.c") + "  void zeta(void);\n";
    for (const Args &args : {Args{"*.c"}, Args{"alpha.c", "empty.c", "zeta.c"}, Args{"-q", "*.c"},
                             Args{"-a", "*.C"}, Args{"-aq", "*.c"}}) {
        SCOPED_TRACE(args.front());
        Sandbox box(kThreeSources);
        Result r = box.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.list(), names({"alpha.c", "empty.c", "zeta.c"}));
    }
}

TEST(Layout, TimeStampIsTheLocalTimeOfTheRun) {
    // Five and a half hours east of UTC, so a stamp in UTC shows.
    Options east;
    east.env = {"TZ=XST-5:30"};
    Sandbox box;
    time_t before = time(nullptr);
    Result r = box.run({"-fout.h", "none.c"}, east);
    time_t after = time(nullptr);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "No Such Files none.c.\n");

    const std::string bytes = box.read("out.h");
    auto [at, stamp] = find_stamp(bytes);
    ASSERT_EQ(at, 2u) << bytes;
    bool seen = false;
    for (time_t t = before; t <= after; ++t) {
        time_t shifted = t + 5 * 3600 + 30 * 60;
        char s[80];
        strftime(s, sizeof s, "/* PRotoSift 1.00 %A %B %d, %Y  %H:%M:%S */", gmtime(&shifted));
        seen = seen || stamp == s;
    }
    EXPECT_TRUE(seen) << stamp;
    // Nothing matched: the frame alone.
    EXPECT_EQ(unstamp(bytes), stamped_file(""));
}

TEST(Layout, NoPatternMatches) {
    Sandbox box({{"a.h", ";*int a(void);\n"}});
    Result named = box.run({"-q", "-fout.h", "*.c", "none.c"});
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(named.out, kBanner);
    EXPECT_EQ(named.err, "No Such Files *.c.\nNo Such Files none.c.\n");
    EXPECT_EQ(box.read("out.h"), quiet_file(""));

    Result console = box.run({"*.c"});
    EXPECT_EQ(console.status, 0);
    EXPECT_EQ(console.out, kBanner);
    EXPECT_EQ(console.err, "No Such Files *.c.\n");
}

// ---------------------------------------------------------------------------
// The long options that shape a named header: its guard, its comments and
// its line ends. Everything else is the same bytes.

// The frame around the marker lines with a guard and a comment style, as
// the program writes it before the line ends are stored.
std::string prologue(const std::string &guard, bool c89) {
    return "\n#ifndef " + guard + "\n#define " + guard + "\n\n#ifdef __cplusplus\nextern \"C\" {\n" +
           (c89 ? "#endif /* __cplusplus */\n" : "#endif // __cplusplus\n");
}

std::string epilogue(const std::string &guard, bool c89) {
    return c89 ? "\n#ifdef __cplusplus\n}\n#endif /* __cplusplus */\n#endif /* " + guard + " */\n"
               : "\n#ifdef __cplusplus\n}\n#endif // __cplusplus\n#endif // " + guard + "\n";
}

TEST(Options, C89FrameWithAGuardOfItsOwn) {
    Sandbox box(kThreeSources);
    Result r = box.run({"-q", "--c89", "--guard=PROTO_H", "-fproto.h", "*.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + progress("alpha.c") + progress("empty.c") + progress("zeta.c"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("proto.h"),
              "\r\n"
              "#ifndef PROTO_H\r\n"
              "#define PROTO_H\r\n"
              "\r\n"
              "#ifdef __cplusplus\r\n"
              "extern \"C\" {\r\n"
              "#endif /* __cplusplus */\r\n"
              "  int alpha_one(int x);\r\n"
              "  char *alpha_two(const char *s);\r\n"
              "  void zeta(void);\r\n"
              "\r\n"
              "#ifdef __cplusplus\r\n"
              "}\r\n"
              "#endif /* __cplusplus */\r\n"
              "#endif /* PROTO_H */\r\n");
}

// Each option alone and with the others, with and without -q, replacing and
// appending (with --lf the lines written end in LF alone, as the program
// writes them); without -f none changes what standard output gets.
TEST(Options, GuardC89AndLineEnds) {
    const std::string body = "  int a(void);\n", old = "old bytes\r\n";
    const std::string stamped = kStamp + kPrologue + heading(33, "A.c") + body + kEpilogue;
    struct Case {
        const char *what;
        Args args;
        std::string dest, bytes;
    } cases[] = {
        {"--guard", {"-q", "--guard=SHAPES_H", "-fout.h", "a.c"}, "out.h",
         crlf(prologue("SHAPES_H", false) + body + epilogue("SHAPES_H", false))},
        {"a guard of _, letters and digits", {"-q", "--guard=_x9_Y", "-fout.h", "a.c"}, "out.h",
         crlf(prologue("_x9_Y", false) + body + epilogue("_x9_Y", false))},
        {"the last --guard wins", {"--guard=FIRST", "-q", "-fout.h", "a.c", "--guard=LAST"}, "out.h",
         crlf(prologue("LAST", false) + body + epilogue("LAST", false))},
        {"--c89", {"-q", "--c89", "-fout.h", "a.c"}, "out.h",
         crlf(prologue("__ZIRBOPROT__", true) + body + epilogue("__ZIRBOPROT__", true))},
        {"--lf", {"-q", "--lf", "-fout.h", "a.c"}, "out.h", kPrologue + body + kEpilogue},
        {"all three", {"--lf", "--c89", "--guard=G", "-q", "-fout.h", "a.c"}, "out.h",
         prologue("G", true) + body + epilogue("G", true)},
        {"all three without -q", {"--lf", "--c89", "--guard=G", "-fout.h", "a.c"}, "out.h",
         kStamp + prologue("G", true) + heading(33, "A.c") + body + epilogue("G", true)},
        {"--lf without -q", {"--lf", "-fout.h", "a.c"}, "out.h", stamped},
        {"--guard with -a", {"-a", "--guard=G", "-fold.h", "a.c"}, "old.h",
         old + crlf(kStamp + prologue("G", false) + heading(33, "A.c") + body + epilogue("G", false))},
        {"--lf with -a: old bytes kept", {"-aq", "--lf", "-fold.h", "a.c"}, "old.h",
         old + kPrologue + body + kEpilogue},
        {"--c89 with -aq", {"--c89", "-aqfold.h", "a.c"}, "old.h",
         old + crlf(prologue("__ZIRBOPROT__", true) + body + epilogue("__ZIRBOPROT__", true))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box({{"a.c", ";*int a(void);\n"}, {"old.h", old}});
        Result r = box.run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kBanner + progress("a.c"));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(unstamp(box.read(c.dest)), c.bytes);
        Names files = {"a.c", "old.h"};
        if (c.dest != "old.h") files.push_back(c.dest);
        EXPECT_EQ(box.list(), sorted(files));
    }

    for (const Args &args : {Args{"--guard=G", "a.c"}, Args{"--c89", "-q", "a.c"}, Args{"--lf", "-a", "a.c"}}) {
        SCOPED_TRACE(args.front());
        Sandbox box({{"a.c", ";*int a(void);\r\n"}});
        Result r = box.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kBanner + progress("a.c") + body);
        EXPECT_EQ(box.list(), names({"a.c"}));
    }
}

// A guard that is no C identifier would make a header no compiler takes:
// the run ends before anything is written, with status 2, since a build
// that asked for the guard must not go on without its header. Spellings
// that are not the option are switch arguments, as every argument that
// begins with -- was.
TEST(Options, GuardMustBeACIdentifier) {
    struct Case {
        const char *what;
        Args args;
        int status;
        std::string err;
    } cases[] = {
        {"empty", {"--guard=", "-fout.h", "a.c"}, 2, "Invalid Arg: --guard= (a guard is a C identifier)\n"},
        {"a digit first", {"-fout.h", "--guard=9LIVES", "a.c"}, 2,
         "Invalid Arg: --guard=9LIVES (a guard is a C identifier)\n"},
        {"a hyphen", {"--guard=MY-H", "-fout.h", "a.c"}, 2, "Invalid Arg: --guard=MY-H (a guard is a C identifier)\n"},
        {"a blank", {"--guard=MY H", "-fout.h", "a.c"}, 2, "Invalid Arg: --guard=MY H (a guard is a C identifier)\n"},
        {"a letter outside ASCII", {"--guard=\xc3\xa9T\xc3\xa9", "-fout.h", "a.c"}, 2,
         "Invalid Arg: --guard=\xc3\xa9T\xc3\xa9 (a guard is a C identifier)\n"},
        {"a control character, shown as ?", {"--guard=G\x1b[2J", "-fout.h", "a.c"}, 2,
         "Invalid Arg: --guard=G?[2J (a guard is a C identifier)\n"},
        {"a good one after it", {"--guard=1", "--guard=G", "-fout.h", "a.c"}, 2,
         "Invalid Arg: --guard=1 (a guard is a C identifier)\n"},
        {"only the first bad one", {"--guard=1", "--guard=2", "-fout.h", "a.c"}, 2,
         "Invalid Arg: --guard=1 (a guard is a C identifier)\n"},
        {"before the switches are judged", {"-x", "--guard=1", "-fout.h", "a.c"}, 2,
         "Invalid Arg: --guard=1 (a guard is a C identifier)\n"},
        {"--guard without =", {"--guard", "G", "-fout.h", "a.c"}, 0, "Invalid Arg: --guard\n"},
        {"--GUARD=", {"--GUARD=G", "-fout.h", "a.c"}, 0, "Invalid Arg: --GUARD=G\n"},
        {"--c89 with a value", {"--c89=1", "-fout.h", "a.c"}, 0, "Invalid Arg: --c89=1\n"},
        {"--lf with a value", {"--lf=1", "-fout.h", "a.c"}, 0, "Invalid Arg: --lf=1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box({{"a.c", ";*int a(void);\n"}});
        Result r = box.run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, kBanner + kUsage);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(box.list(), names({"a.c"}));
    }
    // --help ends the run before a guard is judged.
    Sandbox box;
    Result r = box.run({"--guard=1", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// --silent: standard output carries the header text alone (nothing with
// -f), and every message, a fatal one and the usage line included, goes to
// standard error, so that a build log shows only trouble.
TEST(Options, Silent) {
    const std::string left = " left as it was: not every source was read.\n";
    struct Case {
        const char *what;
        Args args;
        int status;
        std::string out, err;
    } cases[] = {
        {"a named header", {"--silent", "-q", "-fout.h", "a.c"}, 0, "", ""},
        {"standard output: the marker lines alone", {"a.c", "--silent", "b.c"}, 0, "  int a(void);\n  int b(void);\n",
         ""},
        {"a pattern that matches nothing", {"--silent", "-fout.h", "none.c", "a.c"}, 0, "",
         "No Such Files none.c.\n"},
        {"a fatal error", {"--silent", "-fnodir/out.h", "a.c"}, 1, "",
         "Fatal error: Can't open destination nodir/out.h.\n"},
        {"a source that cannot be read", {"--silent", "-aq", "-fold.h", "*.c", "u16.txt"}, 1, "",
         "Can't read u16.txt: UTF-16 text.\nFatal error: Destination old.h" + left},
        {"the destination among the sources", {"--silent", "-fold.h", "*.h"}, 1, "",
         "Fatal error: Destination old.h is also a source.\n"},
        {"a bad switch", {"--silent", "-x", "a.c"}, 0, "", "Invalid Arg: -x\n" + kUsage},
        {"no pattern", {"-fout.h", "--silent"}, 0, "", kUsage},
        {"a bad guard", {"--silent", "--guard=1", "a.c"}, 2, "", "Invalid Arg: --guard=1 (a guard is a C identifier)\n" + kUsage},
        {"--version", {"--silent", "--version"}, 0, "ProtoSift 1.0.0\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box({{"a.c", ";*int a(void);\n"}, {"b.c", ";*int b(void);\n"}, {"u16.txt", "\xff\xfe;\0"},
                     {"old.h", ";*old bytes\r\n"}});
        Options merged;
        merged.merged = true;
        Result r = box.run(c.args), both = box.run(c.args, merged);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(both.merged, c.out + c.err);
        EXPECT_EQ(box.read("old.h"), ";*old bytes\r\n");
    }

    // The same header as without it; --help still prints its help there.
    Sandbox box({{"a.c", ";*int a(void);\n"}});
    ASSERT_EQ(box.run({"--silent", "-q", "-fout.h", "a.c"}).status, 0);
    ASSERT_EQ(box.run({"-q", "-fplain.h", "a.c"}).status, 0);
    EXPECT_EQ(box.read("out.h"), box.read("plain.h"));
    Result help = box.run({"--help", "--silent"}), plain = box.run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(kBanner + help.out, plain.out);
    EXPECT_EQ(help.err, "");
}

// ---------------------------------------------------------------------------
// Response files: @FILE stands for the patterns FILE holds, one a line.

TEST(ResponseFiles, AThousandPatternsInTheirOrder) {
    Files files;
    std::string list, body, out = kBanner;
    for (int i = 999; i >= 0; --i) {
        std::string name = "s" + std::to_string(i) + ".c";
        files.push_back({"src/" + name, ";*int f" + std::to_string(i) + "(void);\n"});
        list += "src/" + name + "\n";
        body += "  int f" + std::to_string(i) + "(void);\n";
        out += progress(name);
    }
    files.push_back({"list.txt", list});
    Sandbox box(files);
    Result r = box.run({"-q", "-fout.h", "@list.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("out.h"), quiet_file(body));
}

// A list is read as every file the tool reads (CRs dropped, a Ctrl-Z ends
// it); blank lines are skipped and every other line is one pattern as it
// stands, in the place of the argument.
TEST(ResponseFiles, LinesArePatternsAsTheyStand) {
    struct Case {
        const char *what;
        std::string list;
        Args args;
        std::string body, err;
    } cases[] = {
        {"in place of the argument", "b.c\n", {"a.c", "@list", "c.c"}, "  a\n  b\n  c\n", ""},
        {"two lists and a wildcard", "c.c\n", {"@list", "@list", "[ab].c", "?.c"}, "  c\n  c\n  a\n  b\n  c\n",
         "No Such Files [ab].c.\n"},
        {"CR LF line ends, no last line end", "c.c\r\na.c", {"@list"}, "  c\n  a\n", ""},
        {"blank lines skipped", "\n\na.c\n \t \n\r\nb.c\n\n", {"@list"}, "  a\n  b\n", ""},
        {"a UTF-8 mark before the first", "\xef\xbb\xbf" "a.c\n", {"@list"}, "  a\n", ""},
        {"a Ctrl-Z ends the list", "a.c\n\x1a" "b.c\n", {"@list"}, "  a\n", ""},
#ifdef _WIN32
        // Windows drops a name's trailing blanks, as it does for every name typed.
        {"leading blanks skipped, trailing ones kept", "  a.c\nb.c \n", {"@list"}, "  a\n  b\n", ""},
#else
        {"leading blanks skipped, trailing ones kept", "  a.c\nb.c \n", {"@list"}, "  a\n",
         "No Such Files b.c .\n"},
#endif
        {"a line is never a switch", "-x.c\n-q\n", {"@list"}, "  x\n", "No Such Files -q.\n"},
        {"nor another list", "@a.c\n@list\n", {"@list"}, "  at\n", "No Such Files @list.\n"},
        {"an empty list", "", {"@list", "a.c"}, "  a\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box({{"a.c", ";*a\n"}, {"b.c", ";*b\n"}, {"c.c", ";*c\n"}, {"-x.c", ";*x\n"}, {"@a.c", ";*at\n"},
                     {"list", c.list}});
        Args args = {"-q", "-fout.h"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = box.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(box.read("out.h"), quiet_file(c.body));
    }
}

// A list that cannot be read leaves the header's sources unknown: the run
// ends before anything is written, with status 1.
TEST(ResponseFiles, AListThatCannotBeReadFailsTheRun) {
    struct Case {
        const char *what;
        Args args;
        std::string message;
    } cases[] = {
        {"missing", {"-q", "-fold.h", "a.c", "@none.txt"}, "Can't open response file none.txt.\n"},
        {"missing, without -f", {"@none.txt", "a.c"}, "Can't open response file none.txt.\n"},
        {"a directory", {"-fold.h", "@sub"}, "Can't open response file sub.\n"},
        {"no name", {"-aq", "-fold.h", "@"}, "Can't open response file .\n"},
        {"the first of two", {"-fnew.h", "@none.txt", "@gone.txt"}, "Can't open response file none.txt.\n"},
        {"UTF-16", {"-fold.h", "@u16.txt"}, "Can't read response file u16.txt: UTF-16 text.\n"},
        {"a control character in its name", {"-fold.h", "@no\x1b[2J"}, "Can't open response file no?[2J.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box({{"a.c", ";*int a(void);\n"}, {"u16.txt", "\xff\xfe" "a\0.\0c\0\n\0"}, {"old.h", "old\r\n"}});
        box.mkdir("sub");
        Result r = box.run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner + "Fatal error: " + c.message);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.list(), names({"a.c", "old.h", "sub/", "u16.txt"}));
        EXPECT_EQ(box.read("old.h"), "old\r\n");

        Args silent = c.args;
        silent.push_back("--silent");
        r = box.run(silent);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Fatal error: " + c.message);
    }
}

// ---------------------------------------------------------------------------
// Which lines are copied, and how. Each input is one file x.c; the expected
// text is what follows its progress line on standard output.

struct Marked {
    const char *what;
    std::string input;
    std::string copied;
};

void expect_marked(const Marked &c) {
    SCOPED_TRACE(c.what);
    Sandbox box({{"x.c", c.input}});
    Result r = box.run({"x.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + progress("x.c") + c.copied);
    EXPECT_EQ(r.err, "");
}

TEST(Markers, OnlyLinesThatBeginWithTheMarker) {
    const Marked cases[] = {
        {"a marker line", ";*int f(void);\n", "  int f(void);\n"},
        {"space in front", " ;*int f(void);\n", ""},
        {"tab in front", "\t;*int f(void);\n", ""},
        {"semicolon and space", "; int f(void);\n", ""},
        {"asterisk and semicolon", "*;int f(void);\n", ""},
        {"the marker alone", ";*\n", "  \n"},
        {"the marker twice", ";*;*int f(void);\n", "  ;*int f(void);\n"},
        {"a lone semicolon", ";\n;", ""},
        {"the marker alone at the end", ";*", "  \n"},
        {"among other lines", "int x;\n;*int a(void);\nint y;\n\n;*int b(void);\n// ;*\n",
         "  int a(void);\n  int b(void);\n"},
        {"semicolons ending lines", "int x;\n;*int a(void);\n;;\n;*;\n", "  int a(void);\n  ;\n"},
        {"first line empty", "\n;*int a(void);\n", "  int a(void);\n"},
        {"a semicolon line, then a marker", ";\n;*int a(void);\n", "  int a(void);\n"},
        {"nothing but text", "int main(void) { return 0; }\n", ""},
        {"an empty file", "", ""},
    };
    for (const Marked &c : cases) expect_marked(c);
}

TEST(Markers, CarriageReturnsDroppedAndCtrlZEndsTheFile) {
    const Marked cases[] = {
        {"CR LF line ends", ";*int a(void);\r\n;*int b(void);\r\n", "  int a(void);\n  int b(void);\n"},
        {"CR CR LF", ";*int a(void);\r\r\n", "  int a(void);\n"},
        {"CR in mid-line", ";*int\r a(void);\n", "  int a(void);\n"},
        {"CR before the marker", "\r;*int a(void);\n", "  int a(void);\n"},
        {"CR inside the marker", ";\r*int a(void);\n", "  int a(void);\n"},
        {"a lone CR at the end", ";*int a(void);\n\r", "  int a(void);\n"},
        {"Ctrl-Z between lines", ";*int a(void);\n\x1a;*int b(void);\n", "  int a(void);\n"},
        {"Ctrl-Z in mid-line", ";*int a(void);\x1a\n;*int b(void);\n", "  int a(void);\n"},
        {"Ctrl-Z first", "\x1a;*int a(void);\n", ""},
    };
    for (const Marked &c : cases) expect_marked(c);
}

TEST(Markers, CarriageReturnsNeverReachANamedDestination) {
    Sandbox box({{"x.c", "\r;*int\r a(void);\r\r\n;*\r\n"}});
    EXPECT_EQ(box.run({"-q", "-fout.h", "x.c"}).status, 0);
    EXPECT_EQ(box.read("out.h"), quiet_file("  int a(void);\n  \n"));
}

// Lines of any length are judged by their first two characters and copied
// whole with their line end, however the reading splits them.
TEST(Markers, LongLines) {
    auto marker = [](size_t n) { return ";*" + std::string(n - 2, 'x'); };
    auto copied = [](size_t n) { return "  " + std::string(n - 2, 'x'); };
    const std::string next = ";*int next(void);\n", next_copied = "  int next(void);\n";
    std::vector<Marked> cases;
    for (size_t n : {126, 127, 128, 255, 256, 10000, 200000})
        cases.push_back({"marker line", marker(n) + "\n" + next, copied(n) + "\n" + next_copied});
    for (size_t n : {10000, 200000})
        cases.push_back({"marker line without line end", marker(n), copied(n) + "\n"});
    cases.push_back({"10000 characters, CR LF", marker(10000) + "\r\n" + next, copied(10000) + "\n" + next_copied});
    for (size_t n : {127, 254, 10000})
        cases.push_back({"marker inside a long ordinary line", std::string(n, 'y') + ";*bogus;\n" + next, next_copied});
    for (const Marked &c : cases) {
        SCOPED_TRACE(std::to_string(c.input.size()) + " bytes");
        expect_marked(c);
        // And in a named file, with CR LF.
        Sandbox box({{"x.c", c.input}});
        EXPECT_EQ(box.run({"-q", "-fout.h", "x.c"}).status, 0);
        EXPECT_EQ(box.read("out.h"), quiet_file(c.copied)) << c.what;
    }
}

// A UTF-8 byte-order mark at the very start of a source opens no line;
// anywhere else its bytes are bytes like any other.
TEST(Markers, Utf8ByteOrderMark) {
    const std::string bom = "\xef\xbb\xbf";
    const Marked cases[] = {
        {"before a marker line", bom + ";*int a(void);\n", "  int a(void);\n"},
        {"before CR LF lines", bom + ";*int a(void);\r\n;*int b(void);\r\n", "  int a(void);\n  int b(void);\n"},
        {"before a marker without line end", bom + ";*", "  \n"},
        {"alone", bom, ""},
        {"before an ordinary line", bom + "int x;\n;*int a(void);\n", "  int a(void);\n"},
        {"twice: the second is text", bom + bom + ";*int a(void);\n", ""},
        {"on a later line", "int x;\n" + bom + ";*int a(void);\n", ""},
        {"inside a marker line", ";*" + bom + "int a(void);\n", "  " + bom + "int a(void);\n"},
        {"cut short", "\xef\xbb;*int a(void);\n", ""},
        // The first read brings only part of it, the rest of its block
        // being CRs that are dropped.
        {"split by a short read", "\xef\xbb" + std::string((1 << 17) - 2, '\r') + "\xbf;*int a(void);\n",
         "  int a(void);\n"},
    };
    for (const Marked &c : cases) expect_marked(c);
}

// However the reading divides the input into blocks, a line start that falls
// on or next to a block boundary is judged like any other: the ';' of the
// second line lands on each of the last two bytes of a block and on the
// first two of the next, for every power of two that could be a block size.
TEST(Markers, LineStartsAtBlockBoundaries) {
    const std::string next = ";*int next(void);\n", next_copied = "  int next(void);\n";
    for (size_t block = 512; block <= 256 * 1024; block *= 2) {
        for (size_t at = block - 2; at <= block + 1; ++at) {
            const std::string lead = std::string(at - 1, 'y') + "\n";
            SCOPED_TRACE("line start at " + std::to_string(at));
            expect_marked({"marker", lead + next, next_copied});
            expect_marked({"semicolon alone", lead + ";\n" + next, next_copied});
            expect_marked({"semicolon, not a marker", lead + ";x;*\n" + next, next_copied});
            expect_marked({"marker without line end", lead + ";*", "  \n"});
        }
    }
}

// Between marker lines the reader looks at many bytes at once: a marker
// line, or a ';' line that is none, must be found wherever it starts among
// them. Filler lines of every length up to 300 put the next line start at
// every place in a 128-byte stretch, many times over.
TEST(Markers, FoundAtEveryPlaceInTheScannedBytes) {
    std::string input, copied;
    for (int k = 0; k < 300; ++k) {
        input += std::string(static_cast<size_t>(k), static_cast<char>('a' + k % 26)) + ";\n";
        if (k % 3 == 0) input += ";x not a marker;*\n";
        input += ";*m" + std::to_string(k) + "\n";
        copied += "  m" + std::to_string(k) + "\n";
    }
    expect_marked({"one source", input, copied});
}

// A last marker line without its line end is copied with one: every mode
// gives exactly what the same sources give with it.
TEST(Markers, LastLineWithoutLineEnd) {
    const Files open_ended = {{"a.c", ";*int a(void);"}, {"b.c", ";*int b(void);\n"}, {"c.c", ";*int c(void);"},
                              {"d.c", "int d;\n;*"}, {"e.c", ";*int e(void);\x1a;*int no(void);\n"},
                              {"old.h", "old bytes\r\n"}};
    const Files ended = {{"a.c", ";*int a(void);\n"}, {"b.c", ";*int b(void);\n"}, {"c.c", ";*int c(void);\n"},
                         {"d.c", "int d;\n;*\n"}, {"e.c", ";*int e(void);\n"}, {"old.h", "old bytes\r\n"}};
    const std::string body = "  int a(void);\n  int b(void);\n  int c(void);\n  \n  int e(void);\n";
    Sandbox box(open_ended), model(ended);

    Result console = box.run({"*.c"});
    EXPECT_EQ(console.status, 0);
    EXPECT_EQ(console.out, kBanner + progress("a.c") + "  int a(void);\n" + progress("b.c") + "  int b(void);\n" +
                               progress("c.c") + "  int c(void);\n" + progress("d.c") + "  \n" + progress("e.c") +
                               "  int e(void);\n");
    EXPECT_EQ(console.out, model.run({"*.c"}).out);

    ASSERT_EQ(box.run({"-q", "-fquiet.h", "*.c"}).status, 0);
    EXPECT_EQ(box.read("quiet.h"), quiet_file(body));

    for (const Args &args : {Args{"-fout.h", "*.c"}, Args{"-a", "-fold.h", "*.c"}, Args{"-aq", "-fold.h", "*.c"}}) {
        SCOPED_TRACE(args.front());
        Result r = box.run(args), want = model.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, want.out);
        const std::string &dest = args.end()[-2].substr(2);
        EXPECT_EQ(unstamp(box.read(dest)), unstamp(model.read(dest)));
    }
    // Without -q each file heading follows a blank line.
    EXPECT_EQ(unstamp(box.read("out.h")),
              stamped_file(heading(33, "A.c") + "  int a(void);\n" + heading(33, "B.c") + "  int b(void);\n" +
                           heading(33, "C.c") + "  int c(void);\n" + heading(33, "D.c") + "  \n" + heading(33, "E.c") +
                           "  int e(void);\n"));
}

// ---------------------------------------------------------------------------
// File headings: indent 34 - floor(n/2) spaces, none when that is negative,
// and the name re-cased: first character upper, the rest lower.

TEST(Headings, IndentAndCase) {
    struct Case {
        std::string name;
        int indent;
        std::string shown;
    };
    const Case cases[] = {
        {"x", 34, "X"},
        {"ab", 33, "Ab"},
        {"file.c", 31, "File.c"},
        {"FILE.C", 31, "File.c"},
        {"MiXeD.C", 31, "Mixed.c"},
        {"2ND_PART.H", 29, "2nd_part.h"},
        {"2nd_part.cpp", 28, "2nd_part.cpp"},
        {std::string(67, 'n'), 1, "N" + std::string(66, 'n')},
        {std::string(68, 'n'), 0, "N" + std::string(67, 'n')},
        {std::string(69, 'n'), 0, "N" + std::string(68, 'n')},
        {std::string(70, 'n'), 0, "N" + std::string(69, 'n')},
        {std::string(80, 'N'), 0, "N" + std::string(79, 'n')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box({{c.name, ";*int f(void);\n"}});
        Result r = box.run({"-fout.h", c.name});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kBanner + progress(c.name));
        EXPECT_EQ(unstamp(box.read("out.h")),
                  stamped_file(heading(c.indent, c.shown) + "  int f(void);\n"));
    }
}

TEST(Headings, NameAsStoredWhateverThePatternsCase) {
    Sandbox box({{"Foo.C", ";*int foo(void);\n"}});
    Result r = box.run({"-fout.h", "*.c"});
    EXPECT_EQ(r.out, kBanner + progress("Foo.C"));
    EXPECT_EQ(unstamp(box.read("out.h")), stamped_file(heading(32, "Foo.c") + "  int foo(void);\n"));
}

// A name's control characters are shown as '?' wherever the name is shown,
// as ls -q shows them; the file is still read by its own name. The heading
// keeps the indent of the name's length, and no line of it can begin with
// the marker, so the header can be read again as a source.
TEST(Headings, ControlCharactersOfANameShownAsQuestionMarks) {
    PROTOSIFT_POSIX_ONLY("file names with control characters");
    struct Case {
        std::string name, shown;
        int indent;
    } cases[] = {
        {"a\x1b]0;owned\x07.c", "a?]0;owned?.c", 28},
        {"b\n;*int forged(void);\n.c", "b?;*int forged(void);?.c", 22},
        {"c\r\t\x01\x1f\x7f.c", "c?????.c", 30},
        {"d\xc3\xbc\x7f.c", "d\xc3\xbc?.c", 31},  // UTF-8 stays
        // C1 controls, a '?' a byte: CSI in UTF-8, the first and last C1,
        // and those as bytes of their own, also in an overlong form.
        {"e\xc2\x9b" "2Jx.c", "e??2Jx.c", 30},
        {"f\xc2\x80\xc2\x9f\xc2\xa0.c", "f????\xc2\xa0.c", 30},
        {"g\x9b" "1m\xe0\x80\x9b\xc0\x9b.c", "g?1m\xe0??\xc0?.c", 29},
        {"h\xe6\x97\xa5\xe2\x80\x9c.c", "h\xe6\x97\xa5\xe2\x80\x9c.c", 30},  // 80 to 9F inside a character stay
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        Sandbox box({{c.name, ";*int f(void);\n"}});
        Result r = box.run({"-fout.h", "*.c"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kBanner + progress(c.shown));
        EXPECT_EQ(r.err, "");
        std::string recased = c.shown;
        recased[0] = static_cast<char>(toupper(recased[0]));
        for (size_t i = 1; i < recased.size(); ++i) recased[i] = static_cast<char>(tolower(recased[i]));
        EXPECT_EQ(unstamp(box.read("out.h")), stamped_file(heading(c.indent, recased) + "  int f(void);\n"));

        // Read again among the sources, the header is no source of marker lines.
        r = box.run({"-fout.h", "*"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }

    // The messages about a file show it the same way.
    Sandbox box({{"u\x1b[2J\xc2\x9b" "2J.c", "\xff\xfe"}});
    Result r = box.run({"*.c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + progress("u?[2J??2J.c"));
    EXPECT_EQ(r.err, "Can't read u?[2J??2J.c: UTF-16 text.\n");
}

// Patterns, switches and the destination name on the console: control
// characters as '?', whatever the host's names may hold.
TEST(Headings, ControlCharactersOfArgumentsShownAsQuestionMarks) {
    struct Case {
        const char *what;
        Args args;
        int status;
        std::string out, err;
    } cases[] = {
        {"a pattern that matches nothing", {"no\x1b[2J*.c", "x\ny", "z\xc2\x9b" "2J"}, 0, kBanner,
         "No Such Files no?[2J*.c.\nNo Such Files x?y.\nNo Such Files z??2J.\n"},
        {"a directory that cannot be entered", {"sub\x07/*.c"}, 0, kBanner, "Can't change to directory SUB?\n"},
        {"a drive that is not there", {"\x01:*.c"}, 0, kBanner, "Can't change to drive ?:\n"},
        {"a pattern too long", {std::string(250, 'p') + "\x1b[2J.c"}, 0, kBanner,
         "Pattern too long " + std::string(250, 'p') + "?[2J.c.\n"},
        {"a bad switch", {"-\x1b[2J", "a.c"}, 0, kBanner + kUsage, "Invalid Arg: -?[2J\n"},
        {"a forged line in a destination name", {"-fno\nFatal error: x/out.h", "a.c"}, 1,
         kBanner + "Fatal error: Can't open destination no?Fatal error: x/out.h.\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box({{"a.c", ";*int a(void);\n"}});
        Result r = box.run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Only regular files are read, in byte order of their names.
TEST(Headings, WhatThePatternFinds) {
    PROTOSIFT_POSIX_ONLY("a FIFO and symbolic links");
    Sandbox box({{"b.c", ";*int b(void);\n"}, {"B2.C", ";*int b2(void);\n"}, {".hidden.c", ";*int h(void);\n"}});
    box.mkdir("dir.c");
    box.fifo("pipe.c");
    box.symlink("link.c", "b.c");
    box.symlink("dangling.c", "nowhere.c");
    Result r = box.run({"*.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + progress("B2.C") + "  int b2(void);\n" + progress("b.c") + "  int b(void);\n" +
                         progress("link.c") + "  int b(void);\n");
    EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Output that cannot be written, and input that cannot be read.

TEST(Failures, DestinationCannotBeWritten) {
    PROTOSIFT_POSIX_ONLY("/dev/full");
    std::string many;
    for (int i = 0; i < 100; ++i) many += ";*int f" + std::to_string(i) + "(void);\n";
    for (const Args &args : {Args{"-f/dev/full", "a.c"}, Args{"-q", "-f/dev/full", "a.c"},
                             Args{"-a", "-f/dev/full", "a.c"}, Args{"-f/dev/full", "many.c"}}) {
        SCOPED_TRACE(args.front() + " " + args.back());
        Sandbox box({{"a.c", ";*int a(void);\n"}, {"many.c", many}});
        Result r = box.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner + progress(args.back()) + "Fatal error: Can't write destination /dev/full.\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Failures, StandardOutputCannotBeWritten) {
    PROTOSIFT_POSIX_ONLY("/dev/full");
    std::string many;
    for (int i = 0; i < 100; ++i) many += ";*int f" + std::to_string(i) + "(void);\n";
    Options full;
    full.stdout_path = "/dev/full";
    for (const Args &args : {Args{"a.c"}, Args{"many.c"}, Args{"-q", "-fout.h", "a.c"}, Args{"--help"},
                             Args{"--version"}, Args{"--silent", "a.c"}}) {
        SCOPED_TRACE(args.front());
        Sandbox box({{"a.c", ";*int a(void);\n"}, {"many.c", many}});
        Result r = box.run(args, full);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Can't write standard output.\n");
    }
    // With --silent and -f nothing is written there, and nothing fails.
    {
        Sandbox box({{"a.c", ";*int a(void);\n"}});
        Result r = box.run({"--silent", "-q", "-fout.h", "a.c"}, full);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.read("out.h"), quiet_file("  int a(void);\n"));
    }
    // A failed run leaves a named destination as it was, made or not.
    Sandbox box({{"a.c", ";*int a(void);\n"}, {"old.h", "old bytes\r\n"}});
    box.run({"-q", "-fout.h", "a.c"}, full);
    box.run({"-q", "-fold.h", "a.c"}, full);
    EXPECT_FALSE(box.exists("out.h"));
    EXPECT_EQ(box.read("old.h"), "old bytes\r\n");
    EXPECT_EQ(box.list(), (std::vector<std::string>{"a.c", "old.h"}));
}

// UTF-16 text (as PowerShell's > writes it) has no line that could be
// judged: it is reported as a source that could not be read, the walk goes
// on, and the run fails with the header left as it was.
std::string utf16le(const std::string &ascii) {
    std::string s = "\xff\xfe";
    for (char c : ascii) s += std::string(1, c) + '\0';
    return s;
}

std::string utf16be(const std::string &ascii) {
    std::string s = "\xfe\xff";
    for (char c : ascii) s += std::string(1, '\0') + c;
    return s;
}

TEST(Failures, SourcesThatAreNotTextFailTheRun) {
    const std::string old = "old bytes\r\n", left = " left as it was: not every source was read.\n";
    const std::string walked = kBanner + progress("a.c") + progress("b.c") + progress("c.c");
    struct Case {
        const char *what;
        Args args;
        std::string out;
    } cases[] = {
        {"a header replaced", {"-q", "-fold.h", "*.c"}, walked + "Fatal error: Destination old.h" + left},
        {"a header with comments", {"-fold.h", "*.c"}, walked + "Fatal error: Destination old.h" + left},
        {"an append", {"-aq", "-fold.h", "*.c"}, walked + "Fatal error: Destination old.h" + left},
        {"a new header", {"-fnew.h", "*.c"}, walked + "Fatal error: Destination new.h" + left},
        {"standard output keeps what it was given", {"*.c"},
         kBanner + progress("a.c") + "  int a(void);\n" + progress("b.c") + progress("c.c") + "  int c(void);\n"},
    };
    for (const auto &source : {utf16le(";*int b(void);\r\n"), utf16be(";*int b(void);\r\n"), std::string("\xff\xfe")}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            Sandbox box({{"a.c", ";*int a(void);\n"}, {"b.c", source}, {"c.c", ";*int c(void);\n"}, {"old.h", old}});
            Result r = box.run(c.args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, "Can't read b.c: UTF-16 text.\n");
            EXPECT_EQ(box.read("old.h"), old);
            EXPECT_EQ(box.list(), names({"a.c", "b.c", "c.c", "old.h"}));
        }
    }

    // Every such source is named; the mark anywhere but at the start is text.
    Sandbox box({{"a.c", utf16le(";*a")}, {"b.c", "int b;\n\xff\xfe;*int b(void);\n"}, {"c.c", utf16be(";*c")}});
    Result r = box.run({"-q", "-fout.h", "*.c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't read a.c: UTF-16 text.\nCan't read c.c: UTF-16 text.\n");
    r = box.run({"-q", "-fout.h", "b.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("out.h"), quiet_file(""));
}

TEST(Failures, UnreadableInputFailsTheRunAfterTheWalk) {
    PROTOSIFT_POSIX_ONLY("/proc");
    // Reading a process's own memory at offset 0 fails with EIO, yet the
    // link stats as a regular file.
    Sandbox box({{"y.c", ";*int y(void);\n"}, {"old.h", "old bytes\r\n"}});
    box.symlink("x.c", "/proc/self/mem");
    Result console = box.run({"*.c"});
    EXPECT_EQ(console.status, 1);
    EXPECT_EQ(console.out, kBanner + progress("x.c") + progress("y.c") + "  int y(void);\n");
    EXPECT_EQ(console.err, "Can't read x.c.\n");

    for (const Args &args : {Args{"-fold.h", "*.c"}, Args{"-aq", "-fold.h", "*.c"}, Args{"-fnew.h", "*.c"}}) {
        SCOPED_TRACE(args.front());
        Result named = box.run(args);
        const std::string &dest = args.end()[-2];
        EXPECT_EQ(named.status, 1);
        EXPECT_EQ(named.out, kBanner + progress("x.c") + progress("y.c") + "Fatal error: Destination " +
                                 dest.substr(2) + " left as it was: not every source was read.\n");
        EXPECT_EQ(named.err, "Can't read x.c.\n");
        EXPECT_EQ(box.read("old.h"), "old bytes\r\n");
        EXPECT_FALSE(box.exists("new.h"));
    }

    // As a response file, it ends the run before anything is written.
    Result listed = box.run({"-fold.h", "@x.c"});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.out, kBanner + "Fatal error: Can't read response file x.c.\n");
    EXPECT_EQ(box.read("old.h"), "old bytes\r\n");
}

}  // namespace
