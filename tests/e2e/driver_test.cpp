// The whole program, end to end: arguments in, exact bytes out.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#ifdef _WIN32
#include <regex>  // MinGW has no <regex.h>
#else
#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>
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
using fixture::kTry;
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
// Runs that end with the usage line: no destination is opened. With no
// argument at all that is the answer, status 0; any other is a usage error,
// status 2, and standard error ends with a pointer to --help.

struct UsageCase {
    const char *what;
    Args args;
    std::string err;
};

TEST(Usage, BannerThenUsageAndNothingWritten) {
    Sandbox box({{"a.c", ";*int a(void);\n"}, {"old.h", "old bytes\r\n"}});
    Result r = box.run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + kUsage);
    EXPECT_EQ(r.err, "");

    const UsageCase cases[] = {
        {"only flags", {"-a", "-q"}, ""},
        {"grouped flags", {"-aq"}, ""},
        {"only a destination", {"-fold.h"}, ""},
        {"every switch", {"-a", "-Q", "-fold.h"}, ""},
        {"a long option alone", {"--c89"}, ""},
        {"-- and nothing after it", {"-fold.h", "--"}, ""},
        {"unknown letter", {"-x", "a.c"}, "Invalid Arg: -x\n"},
        {"unknown letter after a destination", {"-fold.h", "-z", "a.c"}, "Invalid Arg: -z\n"},
        {"slash prefix", {"/x", "a.c"}, "Invalid Arg: /x\n"},
        {"plus prefix", {"+k", "-fold.h", "a.c"}, "Invalid Arg: +k\n"},
        {"bad letters in order", {"-x", "a.c", "-aYq", "-", "-fold.h"},
         "Invalid Arg: -x\nInvalid Arg: -aYq\nInvalid Arg: -\n"},
        {"-h", {"-h"}, "Invalid Arg: -h\n"},
        {"-?", {"-?", "-fold.h", "a.c"}, "Invalid Arg: -?\n"},
        {"-o as other tools have it", {"-o", "old.h", "a.c"}, "Invalid Arg: -o\n"},
        {"a long option in the wrong case", {"--LF", "-fold.h", "a.c"}, "Invalid Arg: --LF\n"},
        {"--C89", {"-fold.h", "--C89", "a.c"}, "Invalid Arg: --C89\n"},
        {"a misspelt long option", {"--gaurd=X", "-fold.h", "a.c"}, "Invalid Arg: --gaurd=X\n"},
        {"--guard without =", {"--guard", "X", "-fold.h", "a.c"}, "Invalid Arg: --guard\n"},
        {"an option this tool has not", {"--output=x", "a.c"}, "Invalid Arg: --output=x\n"},
        {"--check= with a value", {"--check=1", "-fold.h", "a.c"}, "Invalid Arg: --check=1\n"},
        {"--files-from without =", {"--files-from", "list", "-fold.h"}, "Invalid Arg: --files-from\n"},
        {"--check without -f", {"--check", "a.c"}, "Invalid Arg: --check (it needs -fdest)\n"},
        {"--compare without -f", {"--compare", "a.c"}, "Invalid Arg: --compare (it needs -fdest)\n"},
        {"--depfile= without -f", {"--depfile=a.d", "a.c"}, "Invalid Arg: --depfile=a.d (it needs -fdest)\n"},
        {"--check with -a", {"--check", "-a", "-fold.h", "a.c"},
         "Invalid Arg: --check (an append always changes dest)\n"},
        {"--compare with -a", {"-aq", "--compare", "-fold.h", "a.c"},
         "Invalid Arg: --compare (an append always changes dest)\n"},
        {"--depfile= with --check", {"--check", "--depfile=old.d", "-fold.h", "a.c"},
         "Invalid Arg: --depfile=old.d (--check writes nothing)\n"},
        {"--depfile= without a name", {"--depfile=", "-fnew.h", "a.c"}, "Invalid Arg: --depfile= (it needs a name)\n"},
        {"--files-from= without a name", {"-fnew.h", "a.c", "--files-from="},
         "Invalid Arg: --files-from= (it needs a name)\n"},
    };
    for (const UsageCase &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = box.run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, kBanner + kUsage);
        EXPECT_EQ(r.err, c.err + kTry);
        EXPECT_EQ(box.list(), names({"a.c", "old.h"}));
        EXPECT_EQ(box.read("old.h"), "old bytes\r\n");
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
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, kBanner + kUsage);
        EXPECT_EQ(r.err, c.err + kTry);
    }

    // The forms the hint gives read what was meant.
    Result r = box.run({"-q", "-fout.h", "./-x.c", "./+k.c", "./-d/*.c", "c:" + root + "/b.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("out.h"), quiet_file("  int x(void);\n  int k(void);\n  int a(void);\n  int b(void);\n"));

    // A valid switch that names a file is taken as the switch, with no hint.
    r = box.run({"-fb.c", "-x.c"});
    EXPECT_EQ(r.err, "Invalid Arg: -x.c\n" + hint("./-x.c") + kTry);
    r = box.run({"-q", "-fb.c", "./-x.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("b.c"), quiet_file("  int x(void);\n"));
}

// --help and --version are whole arguments, met wherever they stand; any
// other spelling is a switch argument as before.
TEST(Usage, HelpAndVersion) {
    const std::string help =
        kUsage +
        "  -a                 append a whole new header to dest instead of replacing it\n"
        "  -q                 quiet: no time-stamp comment and no file headings\n"
        "  -fdest             write the header to dest (else marker lines to standard output)\n"
        "  --guard=NAME       guard the header with the macro NAME (default __ZIRBOPROT__)\n"
        "  --c89              write the frame's comments as /* */, which C89 takes\n"
        "  --lf               end the lines of dest with LF alone (default CR LF)\n"
        "  --silent           no banner and no progress lines; every message on standard error\n"
        "  --check            write nothing; status 1 when dest is not what the run would write\n"
        "  --compare          leave dest untouched when its bytes would stay the same\n"
        "  --depfile=FILE     write a make rule to FILE: dest and every file it was made from\n"
        "  --files-from=FILE  read file names from FILE, one a line, as -- takes them\n"
        "  --help             print this help and end\n"
        "  --version          print the version and end\n"
        "  --                 end the switches: every argument after it is a file name as it stands\n"
        "  @file              read patterns from file, one a line, in place of @file\n"
        "Exit status: 0 done, 1 a failure (dest left as it was) or dest stale under --check,\n"
        "2 a command line or SOURCE_DATE_EPOCH that cannot be used.\n";
    const std::string version = "ProtoSift 1.0.0\n";
    struct Case {
        const char *what;
        Args args;
        int status;
        std::string out, err;
    } cases[] = {
        {"--help", {"--help"}, 0, help, ""},
        {"--help among switches and patterns", {"-q", "-fout.h", "a.c", "--help"}, 0, help, ""},
        {"--help before a bad switch", {"-x", "--help"}, 0, help, ""},
        {"--version", {"--version"}, 0, version, ""},
        {"the first of the two", {"--version", "--help"}, 0, version, ""},
        {"--helpx", {"--helpx", "a.c"}, 2, kUsage, "Invalid Arg: --helpx\n" + kTry},
        {"--HELP", {"--HELP", "a.c"}, 2, kUsage, "Invalid Arg: --HELP\n" + kTry},
        {"-help", {"-help", "a.c"}, 2, kUsage, "Invalid Arg: -help\n" + kTry},
        {"--version=1", {"--version=1", "a.c"}, 2, kUsage, "Invalid Arg: --version=1\n" + kTry},
        {"after --, a name", {"--", "--help"}, 1, progress("--help"), "Can't open --help.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box({{"a.c", ";*int a(void);\n"}});
        Result r = box.run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, kBanner + c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(box.list(), names({"a.c"}));
    }
}

TEST(Usage, ExistingDestinationUntouched) {
    Sandbox box({{"old.h", "old bytes\r\n"}});
    for (const Args &args : {Args{"-fold.h"}, Args{"-a", "-fold.h"}, Args{"-fold.h", "-x", "a.c"}}) {
        Result r = box.run(args);
        EXPECT_EQ(r.status, 2);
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
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.merged, "Invalid Arg: -x\n" + kBanner + kUsage + kTry);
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
        {"--guard without =", {"--guard", "G", "-fout.h", "a.c"}, 2, "Invalid Arg: --guard\n"},
        {"--GUARD=", {"--GUARD=G", "-fout.h", "a.c"}, 2, "Invalid Arg: --GUARD=G\n"},
        {"--c89 with a value", {"--c89=1", "-fout.h", "a.c"}, 2, "Invalid Arg: --c89=1\n"},
        {"--lf with a value", {"--lf=1", "-fout.h", "a.c"}, 2, "Invalid Arg: --lf=1\n"},
        // Names that no compiler takes for a macro, or that, defined empty,
        // take the declarations after them apart.
        {"defined", {"--guard=defined", "-fout.h", "a.c"}, 2,
         "Invalid Arg: --guard=defined (defined is reserved in C or C++)\n"},
        {"a C keyword", {"--guard=int", "-fout.h", "a.c"}, 2,
         "Invalid Arg: --guard=int (int is reserved in C or C++)\n"},
        {"a C++ keyword", {"--guard=class", "-fout.h", "a.c"}, 2,
         "Invalid Arg: --guard=class (class is reserved in C or C++)\n"},
        {"a named operator of C++", {"--guard=and", "-fout.h", "a.c"}, 2,
         "Invalid Arg: --guard=and (and is reserved in C or C++)\n"},
        {"a C11 keyword", {"--guard=_Bool", "-fout.h", "a.c"}, 2,
         "Invalid Arg: --guard=_Bool (_Bool is reserved in C or C++)\n"},
        {"the macro the frame tests", {"--guard=__cplusplus", "-fout.h", "a.c"}, 2,
         "Invalid Arg: --guard=__cplusplus (__cplusplus is reserved in C or C++)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box({{"a.c", ";*int a(void);\n"}});
        Result r = box.run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, kBanner + kUsage);
        EXPECT_EQ(r.err, c.err + kTry);
        EXPECT_EQ(box.list(), names({"a.c"}));
    }
    // A keyword's spelling in another case, or with more to it, is a name.
    Sandbox good({{"a.c", ";*int a(void);\n"}});
    for (const char *name : {"INT", "int_", "Defined", "_cplusplus"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(good.run({"-q", std::string("--guard=") + name, "-fout.h", "a.c"}).status, 0);
        EXPECT_EQ(good.read("out.h"), crlf(prologue(name, false) + "  int a(void);\n" + epilogue(name, false)));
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
        {"a bad switch", {"--silent", "-x", "a.c"}, 2, "", "Invalid Arg: -x\n" + kUsage + kTry},
        {"no pattern", {"-fout.h", "--silent"}, 2, "", kUsage + kTry},
        {"a bad guard", {"--silent", "--guard=1", "a.c"}, 2, "",
         "Invalid Arg: --guard=1 (a guard is a C identifier)\n" + kUsage + kTry},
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
        // find -print0 writes NULs, which would cut the lists short.
        {"a NUL byte", {"-fold.h", "@zeros.txt"}, "Can't read response file zeros.txt: it holds a NUL byte.\n"},
        {"a file list that is not there", {"-fold.h", "--files-from=none.txt"}, "Can't open file list none.txt.\n"},
        {"a file list that is a directory", {"-fold.h", "--files-from=sub"}, "Can't open file list sub.\n"},
        {"a file list with a NUL byte", {"-q", "-fold.h", "--files-from=zeros.txt"},
         "Can't read file list zeros.txt: it holds a NUL byte.\n"},
        {"a file list in UTF-16", {"-fold.h", "a.c", "--files-from=u16.txt"},
         "Can't read file list u16.txt: UTF-16 text.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box({{"a.c", ";*int a(void);\n"},
                     {"u16.txt", "\xff\xfe" "a\0.\0c\0\n\0"},
                     {"old.h", "old\r\n"},
                     {"zeros.txt", std::string("a.c\0a.c\n", 8)}});
        box.mkdir("sub");
        Result r = box.run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner + "Fatal error: " + c.message);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.list(), names({"a.c", "old.h", "sub/", "u16.txt", "zeros.txt"}));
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
// Names taken as they stand: every argument after "--", every line of a
// --files-from= list. No wildcard, drive or case folding; each is one file,
// which must be read, headed and ordered as the walk heads and orders any
// file.

// A path of 300 characters, each component short enough for the host.
const std::string kDeep = std::string(120, 'd') + "/" + std::string(120, 'e') + "/" + std::string(56, 'f') + ".c";

const Files kNames = {
    {"a.c", ";*a\n"},      {"area.c", ";*area\n"}, {"AREA.c", ";*AREA\n"},   {"qx.c", ";*qx\n"},
    {"-x.c", ";*dash\n"},  {".hid.c", ";*hid\n"},  {"--lf", ";*lf\n"},       {"src/b.c", ";*b\n"},
    {kDeep, ";*deep\n"},   {"old.h", "old\r\n"},
#ifndef _WIN32
    {"q?.c", ";*q\n"},     {"*.c", ";*star\n"},    {" lead.c", ";*lead\n"}, {"c:x.c", ";*cx\n"},
#endif
};

TEST(Names, EachAsItStands) {
    struct Case {
        const char *what;
        Args names;
        std::string body;
    } cases[] = {
        {"a dash, a dot and a long option are names", {"-x.c", ".hid.c", "--lf"}, "  dash\n  hid\n  lf\n"},
        {"a directory part", {"src/b.c", "./a.c"}, "  b\n  a\n"},
        {"a path of 300 characters", {kDeep}, "  deep\n"},
        {"the same name twice is read twice", {"a.c", "a.c"}, "  a\n  a\n"},
#ifndef _WIN32
        {"a wildcard is a character", {"q?.c", "*.c"}, "  q\n  star\n"},
        {"the case as written", {"AREA.c", "area.c"}, "  AREA\n  area\n"},
        {"a leading blank kept", {" lead.c"}, "  lead\n"},
        {"no drive on this host", {"c:x.c"}, "  cx\n"},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box(kNames);
        Args args = {"-q", "-fout.h", "--"};
        args.insert(args.end(), c.names.begin(), c.names.end());
        Result r = box.run(args);
        EXPECT_EQ(r.status, 0);
        std::string out = kBanner;
        for (const std::string &n : c.names) out += progress(n.substr(n.rfind('/') + 1));
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.read("out.h"), quiet_file(c.body));
    }
}

// Absolute names, as $(abspath) and build engines pass them: a leading '/'
// is no switch after "--".
TEST(Names, AbsoluteNames) {
    PROTOSIFT_POSIX_ONLY("absolute paths that begin with /");
    Sandbox box(kNames);
    Result r = box.run({"-q", "-fout.h", "--", box.path() + "/src/b.c", box.path() + "/" + kDeep});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + progress("b.c") + progress(std::string(56, 'f') + ".c"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("out.h"), quiet_file("  b\n  deep\n"));
}

// A name that is not there, or is no file, fails the run: the header stays
// as it was, and every such name is said.
TEST(Names, ANameThatCannotBeReadFailsTheRun) {
    Sandbox box(kNames);
    Result r = box.run({"-fold.h", "--", "a.c", "none.c", "nodir/a.c", "src", "AREA.c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + progress("a.c") + progress("none.c") + progress("a.c") + progress("src") +
                         progress("AREA.c") +
                         "Fatal error: Destination old.h left as it was: not every source was read.\n");
    EXPECT_EQ(r.err, "Can't open none.c.\nCan't open nodir/a.c.\nCan't open src.\n");
    EXPECT_EQ(box.read("old.h"), "old\r\n");
#ifndef _WIN32
    // Another case is another name.
    r = box.run({"-fold.h", "--", "A.c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open A.c.\n");
#endif
}

// Patterns before "--" are searched as always; the names after it come in
// their order, headed as the walk heads a file it found.
TEST(Names, AfterThePatternsWithTheirHeadings) {
    Sandbox box(kNames);
    Result r = box.run({"-fout.h", "Q*.C", "--", "src/b.c", "Q*.C"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open Q*.C.\n");
    r = box.run({"-fout.h", "Q*.C", "--", "src/b.c", "a.c"});
    EXPECT_EQ(r.status, 0);
#ifdef _WIN32
    const std::string found = heading(32, "Qx.c") + "  qx\n";
#else
    const std::string found = heading(32, "Q?.c") + "  q\n" + heading(32, "Qx.c") + "  qx\n";
#endif
    EXPECT_EQ(unstamp(box.read("out.h")), stamped_file(found + heading(33, "B.c") + "  b\n" + heading(33, "A.c") + "  a\n"));
}

// Many names, as a build passes them, read ahead by workers or on the
// walk's own thread: the same header, and a missing one is said in its turn.
TEST(Names, ManyNamesReadAheadOrNot) {
    Files files;
    Args args = {"-q", "-fout.h", "--"};
    std::string body, err;
    for (int i = 0; i < 300; ++i) {
        std::string name = (i % 3 == 0 ? "one/" : i % 3 == 1 ? "two/" : "") + std::to_string(i) + ".c";
        if (i == 150) {
            args.push_back("one/none.c");
            err = "Can't open one/none.c.\n";
        }
        files.push_back({name, ";*int f" + std::to_string(i) + "(void);\n"});
        args.push_back(name);
        body += "  int f" + std::to_string(i) + "(void);\n";
    }
    for (const char *workers : {"1", "4"}) {
        SCOPED_TRACE(workers);
        Sandbox box(files);
        Options o;
        o.env = {std::string("PROTOSIFT_WORKERS=") + workers};
        Args all = args;
        Result r = box.run(all, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, err);
        EXPECT_FALSE(box.exists("out.h"));
        all.erase(std::find(all.begin(), all.end(), "one/none.c"));
        r = box.run(all, o);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.read("out.h"), quiet_file(body));
    }
}

// --files-from=LIST: a name a line, each as "--" takes it, in the place of
// the option among the patterns.
TEST(Names, FromAList) {
    struct Case {
        const char *what;
        std::string list;
        Args args;
        std::string body, err;
    } cases[] = {
        {"names as they stand", "-x.c\n.hid.c\nsrc/b.c\n", {"--files-from=list"}, "  dash\n  hid\n  b\n", ""},
        {"CR LF, no last line end", "a.c\r\nsrc/b.c", {"--files-from=list"}, "  a\n  b\n", ""},
        {"empty lines skipped", "\n\na.c\n\r\n\nsrc/b.c\n\n", {"--files-from=list"}, "  a\n  b\n", ""},
        {"in the place of the option", "src/b.c\n", {"a.c", "--files-from=list", "QX.C"}, "  a\n  b\n  qx\n", ""},
        {"two lists", "a.c\n", {"--files-from=list", "--files-from=list"}, "  a\n  a\n", ""},
        {"a UTF-8 mark before the first", "\xef\xbb\xbf" "a.c\n", {"--files-from=list"}, "  a\n", ""},
        {"an empty list", "", {"--files-from=list", "a.c"}, "  a\n", ""},
#ifndef _WIN32
        {"no wildcard, blanks kept", "q?.c\n lead.c\n", {"--files-from=list"}, "  q\n  lead\n", ""},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box(kNames);
        box.write("list", c.list);
        Args args = {"-q", "-fout.h"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = box.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(box.read("out.h"), quiet_file(c.body));
    }

    // A name in the list that is not there fails the run; a blank line is a name.
    Sandbox box(kNames);
    box.write("list", "a.c\n \nnone.c\n");
    Result r = box.run({"-q", "-fold.h", "--files-from=list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open  .\nCan't open none.c.\n");
    EXPECT_EQ(box.read("old.h"), "old\r\n");
    // After "--" the option is a name.
    r = box.run({"-q", "-fold.h", "--", "--files-from=list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open --files-from=list.\n");
}

// ---------------------------------------------------------------------------
// --check and --compare: the header the run would write, compared with the
// destination byte for byte, the time-stamp line aside.

TEST(Check, FreshAndStale) {
    struct Case {
        const char *what;
        Args made, checked;  // the run that made old.h, and the check
        std::function<void(const Sandbox &)> change;
        int status;
    };
    auto none = [](const Sandbox &) {};
    const Case cases[] = {
        {"fresh with -q", {"-q"}, {"-q"}, none, 0},
        {"fresh at another time", {"-e", "SOURCE_DATE_EPOCH=0"}, {"-e", "SOURCE_DATE_EPOCH=86400"}, none, 0},
        {"fresh with --lf", {"--lf"}, {"--lf"}, none, 0},
        {"fresh with a guard", {"-q", "--guard=G"}, {"--guard=G", "-q"}, none, 0},
        {"a source changed", {"-q"}, {"-q"}, [](const Sandbox &b) { b.write("b.c", ";*int b(long);\n"); }, 1},
        {"a source added", {"-q"}, {"-q", "c.c"}, none, 1},
        {"a byte of the header changed", {"-q"}, {"-q"},
         [](const Sandbox &b) {
             std::string h = b.read("old.h");
             h[h.size() - 2] = 'X';
             b.write("old.h", h);
         }, 1},
        {"a byte more", {"-q"}, {"-q"}, [](const Sandbox &b) { b.write("old.h", b.read("old.h") + "\n"); }, 1},
        {"a byte less", {"-q"}, {"-q"},
         [](const Sandbox &b) {
             std::string h = b.read("old.h");
             b.write("old.h", h.substr(0, h.size() - 1));
         }, 1},
        {"LF where CR LF is written", {"-q", "--lf"}, {"-q"}, none, 1},
        {"CR LF where LF is written", {"-q"}, {"-q", "--lf"}, none, 1},
        {"made with -q, checked without", {"-q"}, {}, none, 1},
        {"made without -q, checked with", {}, {"-q"}, none, 1},
        {"another guard", {"-q"}, {"-q", "--guard=G"}, none, 1},
        {"the stamp line cut short", {}, {},
         [](const Sandbox &b) {
             std::string h = b.read("old.h");
             b.write("old.h", h.substr(0, h.find(" */")) + h.substr(h.find(" */") + 3));
         }, 1},
        // A line that only ends as the stamp does may hold what a compiler reads.
        {"code after the stamp on its line", {}, {},
         [](const Sandbox &b) {
             std::string h = b.read("old.h");
             b.write("old.h", h.insert(h.find(" */"), " */ int x; /*"));
         }, 1},
        {"the stamp in other words", {"-e", "SOURCE_DATE_EPOCH=0"}, {},
         [](const Sandbox &b) {
             std::string h = b.read("old.h");
             b.write("old.h", h.replace(h.find("Thursday"), 8, "Someday"));
         }, 1},
        {"no header at all", {"-q"}, {"-q"}, [](const Sandbox &b) { b.write("old.h", ""); }, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box({{"a.c", ";*int a(void);\n"}, {"b.c", ";*int b(void);\n"}, {"c.c", ";*int c(void);\n"}});
        auto split = [](const Args &given, Args &args, Options &o) {
            for (size_t i = 0; i < given.size(); ++i)
                if (given[i] == "-e")
                    o.env.push_back(given[++i]);
                else
                    args.push_back(given[i]);
        };
        Args made, checked;
        Options mo, co;
        split(c.made, made, mo);
        split(c.checked, checked, co);
        for (const char *a : {"-fold.h", "a.c", "b.c"}) {
            made.push_back(a);
            checked.push_back(a);
        }
        ASSERT_EQ(box.run(made, mo).status, 0);
        c.change(box);
        const std::string before = box.read("old.h");
        checked.push_back("--check");
        Result r = box.run(checked, co);
        EXPECT_EQ(r.status, c.status);
        bool added = std::find(checked.begin(), checked.end(), "c.c") != checked.end();
        std::string out = kBanner + (added ? progress("c.c") : "") + progress("a.c") + progress("b.c");
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, c.status == 0 ? "" : "old.h is not up to date.\n");
        EXPECT_EQ(box.read("old.h"), before);
        EXPECT_EQ(box.list(), names({"a.c", "b.c", "c.c", "old.h"}));
    }
}

// --check writes nothing, also where there is no header yet; a source that
// cannot be read fails it as any run; --silent keeps standard output empty.
TEST(Check, WritesNothing) {
    Sandbox box({{"a.c", ";*int a(void);\n"}});
    Result r = box.run({"--check", "-q", "-fnew.h", "a.c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "new.h is not up to date.\n");
    EXPECT_EQ(box.list(), names({"a.c"}));

    ASSERT_EQ(box.run({"-q", "-fnew.h", "a.c"}).status, 0);
    r = box.run({"--check", "--silent", "-q", "-fnew.h", "a.c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    r = box.run({"--check", "-q", "-fnew.h", "a.c", "--", "none.c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can't open none.c.\n");
    EXPECT_EQ(box.list(), names({"a.c", "new.h"}));

    // A destination that is no file cannot be compared.
    box.mkdir("sub");
    r = box.run({"--check", "-q", "-fsub", "a.c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "Fatal error: Can't open destination sub.\n");
}

// What tells a file replaced from one left as it was: its time, and where
// the host has them, its inode.
struct Kept {
    scratch::fs::file_time_type mtime;
    unsigned long long inode = 0;
    bool operator==(const Kept &o) const { return mtime == o.mtime && inode == o.inode; }
};

Kept kept(const std::string &path) {
    Kept k;
    std::error_code ec;
    k.mtime = scratch::fs::last_write_time(scratch::fs::u8path(path), ec);
    EXPECT_FALSE(ec) << path;
#ifndef _WIN32
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    k.inode = st.st_ino;
#endif
    return k;
}

// --compare: an equal header, the time stamp aside, is left as it is (same
// inode, same time, no file left beside it); one byte different and it is
// replaced as always.
TEST(Compare, WritesOnlyWhenTheBytesChange) {
    Sandbox box({{"a.c", ";*int a(void);\n"}});
    const std::string out = box.path() + "/out.h";
    Options at0, at1;
    at0.env = {"SOURCE_DATE_EPOCH=0"};
    at1.env = {"SOURCE_DATE_EPOCH=86400"};
    ASSERT_EQ(box.run({"-fout.h", "a.c"}, at0).status, 0);
    const std::string first = box.read("out.h");
    // A year back, where no write would leave it.
    std::error_code ec;
    auto made = scratch::fs::last_write_time(scratch::fs::u8path(out), ec);
    scratch::fs::last_write_time(scratch::fs::u8path(out), made - std::chrono::hours(24 * 365), ec);
    ASSERT_FALSE(ec);
    const Kept before = kept(out);

    Result r = box.run({"--compare", "-fout.h", "a.c"}, at1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + progress("a.c"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("out.h"), first);
    EXPECT_TRUE(kept(out) == before);
    EXPECT_EQ(box.list(), names({"a.c", "out.h"}));

    // One byte: the source's.
    box.write("a.c", ";*int a(char);\n");
    r = box.run({"--compare", "-fout.h", "a.c"}, at1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(unstamp(box.read("out.h")), stamped_file(heading(33, "A.c") + "  int a(char);\n"));
    EXPECT_FALSE(kept(out) == before);
    EXPECT_EQ(box.list(), names({"a.c", "out.h"}));

    // Line ends are bytes too; a header not there yet is made.
    ASSERT_EQ(box.run({"-q", "--lf", "-fout.h", "a.c"}).status, 0);
    EXPECT_EQ(box.run({"-q", "--compare", "-fout.h", "a.c"}).status, 0);
    EXPECT_EQ(box.read("out.h"), quiet_file("  int a(char);\n"));
    EXPECT_EQ(box.run({"-q", "--compare", "-fnew.h", "a.c"}).status, 0);
    EXPECT_EQ(box.read("new.h"), quiet_file("  int a(char);\n"));

    // A failed run leaves it as a failed run always does.
    r = box.run({"-q", "--compare", "-fnew.h", "a.c", "--", "none.c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(box.read("new.h"), quiet_file("  int a(char);\n"));
    EXPECT_EQ(box.list(), names({"a.c", "new.h", "out.h"}));
}

// ---------------------------------------------------------------------------
// --depfile=: a rule naming the header and every file and directory it was
// made from, by absolute path, with an empty rule for each as gcc -MP has.

std::string rule(const std::string &target, const std::vector<std::string> &prerequisites) {
    std::string text = target + ":", empty;
    for (const std::string &p : prerequisites) {
        text += " \\\n " + p;
        empty += "\n" + p + ":\n";
    }
    return text + "\n" + empty;
}

TEST(Depfile, TheRuleAsWritten) {
    PROTOSIFT_POSIX_ONLY("absolute paths that begin with /");
    Sandbox box({{"src/a.c", ";*int a(void);\n"}, {"src/b #$:.c", ";*int b(void);\n"}, {"inc/c.h", ";*int c;\n"},
                 {"c:/d.c", ";*int d;\n"}});
    const std::string src = box.path() + "/src", inc = box.path() + "/inc";
    // On this host "c:" is a directory's name like any other, its colon escaped.
    ASSERT_EQ(box.run({"-q", "-fc:/p.h", "--depfile=p.d", "--", "c:/d.c"}).status, 0);
    EXPECT_EQ(box.read("p.d"), rule("c\\:/p.h", {box.path() + "/c\\:/d.c"}));
    Result r = box.run({"-q", "-fout dir/p.h", "--depfile=p.d", "src/*.c", "inc/C.H", "src/none*.c", "nodir/*.c",
                        "--", "src/a.c", box.path() + "/inc/c.h"});
    ASSERT_EQ(r.status, 1);  // "out dir" is not there
    box.mkdir("out dir");
    r = box.run({"-q", "-fout dir/p.h", "--depfile=p.d", "src/*.c", "inc/C.H", "src/none*.c", "nodir/*.c", "--",
                 "src/a.c", box.path() + "/inc/c.h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "No Such Files src/none*.c.\nCan't change to directory NODIR\n");
    // The directory a wildcard searched, each file once, and a file a
    // pattern without one named: blanks, '#', ':' after a backslash, '$'
    // doubled.
    EXPECT_EQ(box.read("p.d"), rule("out\\ dir/p.h", {src, src + "/a.c", src + "/b\\ \\#$$\\:.c", inc + "/c.h"}));

    // Made only by a run that succeeds.
    box.write("p.d", "old");
    r = box.run({"-q", "-fout dir/p.h", "--depfile=p.d", "src/*.c", "--", "none.c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(box.read("p.d"), "old");
    // A name make and Ninja cannot both read fails the run, and the header
    // stays as it was.
    box.write("src/q?.c", ";*int q(void);\n");
    const std::string header = box.read("out dir/p.h");
    r = box.run({"-q", "-fout dir/p.h", "--depfile=p.d", "src/*.c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + progress("a.c") + progress("b #$:.c") + progress("q?.c") + "Fatal error: Can't write " +
                         src + "/q?.c to p.d: make and Ninja cannot both read the name.\n");
    EXPECT_EQ(box.read("p.d"), "old");
    EXPECT_EQ(box.read("out dir/p.h"), header);
    // As a target, a '%' is escaped too: make would read a pattern rule,
    // and a source removed would stop the build.
    box.write("p%.c", ";*int p(void);\n");
    ASSERT_EQ(box.run({"-q", "-fp%.h", "--depfile=p.d", "--", "p%.c"}).status, 0);
    EXPECT_EQ(box.read("p.d"), "p\\%.h: \\\n " + box.path() + "/p%.c\n\n" + box.path() + "/p\\%.c:\n");
    // The depfile cannot be the header, nor be made where there is no directory.
    r = box.run({"-q", "-fp.d", "--depfile=p.d", "src/a.c"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Invalid Arg: --depfile=p.d (it names dest)\n" + kTry);
    r = box.run({"-q", "-fp.h", "--depfile=nodir/p.d", "src/a.c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "Fatal error: Can't open nodir/p.d.\n");
    EXPECT_FALSE(box.exists("p.h"));
}

// On every host the prerequisites are the host's absolute paths (on
// Windows with its drive, whose colon stays as it is).
TEST(Depfile, HostPaths) {
    Sandbox box({{"src/a.c", ";*int a(void);\n"}});
    ASSERT_EQ(box.run({"-q", "-fp.h", "--depfile=p.d", "src/*.c"}).status, 0);
    std::string dir = scratch::fs::absolute(scratch::fs::u8path(box.path() + "/src")).make_preferred().u8string();
    const std::string sep(1, static_cast<char>(scratch::fs::path::preferred_separator));
    EXPECT_EQ(box.read("p.d"), rule("p.h", {dir, dir + sep + "a.c"}));
}

// Under CI every tool a test needs is there: a skip would hide the test.
#define NEED_TOOL(path)                                                              \
    do {                                                                             \
        if (access(path, X_OK) != 0) {                                               \
            const char *ci = getenv("CI");                                           \
            if (ci != nullptr && std::string(ci) == "true") FAIL() << "needs " path; \
            GTEST_SKIP() << "needs " path;                                           \
        }                                                                            \
    } while (0)

// The rule as make and Ninja read it: the header is made again when a
// source changes, when one is added and when one is removed, and not
// otherwise; a name with a blank, '#', '$', ':' and '%' among them.
TEST(Depfile, MakeAndNinjaRunTheRuleAgain) {
    PROTOSIFT_POSIX_ONLY("make and ninja");
#ifndef _WIN32
    const std::string tool = PROTOSIFT_BINARY;
    const std::string run = tool + " --silent -q --compare -fproto.h --depfile=proto.d '../src/*.c'";
    struct Engine {
        const char *name, *file, *command;
        std::string text;
    } engines[] = {
        {"make", "Makefile", "/usr/bin/make",
         "proto.h:\n\t" + run + "\n\techo ran >> log\n-include proto.d\n"},
        {"ninja", "build.ninja", "/usr/bin/ninja",
         "rule gen\n  command = " + run + " && echo ran >> log\n  depfile = proto.d\n  deps = gcc\n"
         "build proto.h: gen\n"},
    };
    for (const Engine &e : engines) {
        SCOPED_TRACE(e.name);
        NEED_TOOL("/usr/bin/make");
        NEED_TOOL("/usr/bin/ninja");
        Sandbox box({{"src/a.c", ";*int a(void);\n"}, {"src/b #$:%.c", ";*int b(void);\n"}});
        box.write(std::string("build/") + e.file, e.text);
        Options sh;
        sh.binary = "/bin/sh";
        sh.argv0 = "sh";
        sh.cwd = "build";
        auto build = [&] {
            Result r = box.run({"-c", std::string(e.command) + " >/dev/null"}, sh);
            EXPECT_EQ(r.status, 0) << r.err;
            return box.read("build/log");
        };
        // A change the clock can tell from the last build: the file
        // systems here keep times to the nanosecond, their clock ticks
        // every few milliseconds.
        auto later = [] { usleep(50 * 1000); };
        EXPECT_EQ(build(), "ran\n");
        EXPECT_EQ(box.read("build/proto.h"), quiet_file("  int a(void);\n  int b(void);\n"));
        EXPECT_EQ(build(), "ran\n");  // nothing changed

        later();
        box.write("src/b #$:%.c", ";*int b(long);\n");
        EXPECT_EQ(build(), "ran\nran\n");
        EXPECT_EQ(box.read("build/proto.h"), quiet_file("  int a(void);\n  int b(long);\n"));

        later();
        box.write("src/c.c", ";*int c(void);\n");
        EXPECT_EQ(build(), "ran\nran\nran\n");
        EXPECT_EQ(box.read("build/proto.h"), quiet_file("  int a(void);\n  int b(long);\n  int c(void);\n"));
        EXPECT_EQ(build(), "ran\nran\nran\n");

        later();
        ASSERT_EQ(unlink((box.path() + "/src/b #$:%.c").c_str()), 0);
        EXPECT_EQ(build(), "ran\nran\nran\nran\n");
        EXPECT_EQ(box.read("build/proto.h"), quiet_file("  int a(void);\n  int c(void);\n"));
        EXPECT_EQ(build(), "ran\nran\nran\nran\n");
    }
#endif
}

// ---------------------------------------------------------------------------
// SOURCE_DATE_EPOCH: the time stamp's time, in UTC, whatever TZ says.

TEST(Stamp, SourceDateEpoch) {
    struct Case {
        const char *value, *text;
    } valid[] = {
        {"0", "Thursday January 01, 1970  00:00:00"},
        {"1000000000", "Sunday September 09, 2001  01:46:40"},
        {"0000951782400", "Tuesday February 29, 2000  00:00:00"},
#ifndef _WIN32
        {"253402300799", "Friday December 31, 9999  23:59:59"},
#endif
    };
    for (const Case &c : valid) {
        SCOPED_TRACE(c.value);
        Sandbox box({{"a.c", ";*int a(void);\n"}});
        Options o;
        o.env = {std::string("SOURCE_DATE_EPOCH=") + c.value, "TZ=EST5EDT"};
        Result r = box.run({"-fout.h", "a.c"}, o);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(box.read("out.h"), crlf("\n/* PRotoSift 1.00 " + std::string(c.text) + " */\n" + kPrologue +
                                          heading(33, "A.c") + "  int a(void);\n" + kEpilogue));
    }
    // Anything else ends the run before a file is touched, -q or not.
    for (const char *value : {"", "x", "-1", "1.5", " 1", "1 ", "+1", "0x10", "253402300800", "99999999999999999999"}) {
        SCOPED_TRACE(value);
        Sandbox box({{"a.c", ";*int a(void);\n"}, {"old.h", "old\r\n"}});
        Options o;
        o.env = {std::string("SOURCE_DATE_EPOCH=") + value};
        for (const Args &args : {Args{"-fold.h", "a.c"}, Args{"-q", "-fold.h", "a.c"}}) {
            Result r = box.run(args, o);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, kBanner);
            EXPECT_EQ(r.err, "Invalid SOURCE_DATE_EPOCH=" + std::string(value) +
                                 " (whole seconds since 1970, at most 253402300799)\n");
            EXPECT_EQ(box.read("old.h"), "old\r\n");
        }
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
        {"a pattern too long", {std::string(250, 'p') + "\x1b[2J.c"}, 1, kBanner,
         "Pattern too long " + std::string(250, 'p') + "?[2J.c.\n"},
        {"a bad switch", {"-\x1b[2J", "a.c"}, 2, kBanner + kUsage, "Invalid Arg: -?[2J\n" + kTry},
        {"a name as it stands", {"--", "no\x1b[2J.c"}, 1, kBanner + progress("no?[2J.c"),
         "Can't open no?[2J.c.\n"},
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
