// The switch parser, driven through tables of switch rows and command lines.
// The library reads the switch table by its fixed name, so this program
// defines ArgList itself and fills it for every case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dos.h"
#include "posix_only.h"
#include "toollib.h"

ARGLIST ArgList[16];
const char *usage_text = "unused";

namespace {

// What the handlers saw, one line per call: row, character as typed, and
// the value, "'text'" for the text modes or the number for the flag modes.
std::vector<std::string> calls;
std::vector<char *> raw;  // the pointers the handlers were given
std::vector<int> modes;   // mode of each row of the current table

void record(int row, char select, char *string) {
    raw.push_back(string);
    std::string line = "r" + std::to_string(row) + ":" + select + "=";
    if (modes[row] <= 2)
        line += string ? "'" + std::string(string) + "'" : std::string("NULL");
    else
        line += std::to_string(arg_value(string));
    calls.push_back(line);
}

template <int N>
void handler(char select, char *string) {
    record(N, select, string);
}

const FUNC handlers[] = {handler<0>, handler<1>, handler<2>, handler<3>, handler<4>, handler<5>};

struct Row {
    char id;
    unsigned char mode;
};

// Row i calls handler i. The end row carries a valid mode and no handler,
// so a parser that read past it would match the end of a text and crash.
void set_table(const std::vector<Row> &rows) {
    modes.clear();
    for (size_t i = 0; i < rows.size(); ++i) {
        ArgList[i] = ARGLIST{rows[i].id, rows[i].mode, handlers[i]};
        modes.push_back(rows[i].mode);
    }
    ArgList[rows.size()] = ARGLIST{0, 4, nullptr};
}

// The driver's own table.
const std::vector<Row> kDriver = {{'a', 4}, {'q', 4}, {'f', 1}};
// One row of every mode.
const std::vector<Row> kModes = {{'f', 1}, {'s', 2}, {'x', 3}, {'y', 3}, {'m', 4}};
// Punctuation one case bit away from other punctuation (` and {): only letters fold.
const std::vector<Row> kPunct = {{'@', 4}, {'[', 4}};

struct Parsed {
    BOOL result;
    std::vector<std::string> left;  // the vector's first `count` elements
    std::string err;
};

// Storage for the argument texts, kept alive so tests may compare pointers.
std::vector<std::string> texts;
std::vector<char *> vec;

Parsed parse(const std::vector<Row> &table, std::vector<std::string> args, int case_sensitive = 0) {
    set_table(table);
    calls.clear();
    raw.clear();
    texts = std::move(args);
    vec.clear();
    for (std::string &t : texts) vec.push_back(t.data());
    int count = static_cast<int>(vec.size());
    testing::internal::CaptureStderr();
    Parsed p;
    p.result = parse_args(&count, vec.data(), case_sensitive);
    p.err = testing::internal::GetCapturedStderr();
    for (int i = 0; i < count; ++i) p.left.push_back(vec[i]);
    return p;
}

struct Case {
    const char *name;
    const std::vector<Row> *table;
    int case_sensitive;
    std::vector<std::string> args;  // element 0 is the program's path
    BOOL result;
    std::vector<std::string> left;
    std::vector<std::string> calls;
    std::string err;
};

// The hint for the root as a bad switch names the current drive: c: on
// Linux, whichever the run starts on under Windows.
std::string root_hint() {
    const char drive[] = {static_cast<char>('a' + dos::getdisk()), ':', '\0'};
    return std::string("Write ") + drive + "/ to use it as a pattern.\n";
}

const char *const kProg = "/usr/bin/protosift";

void check(const Case &c) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(*c.table, c.args, c.case_sensitive);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.left, c.left);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(p.err, c.err);
}

TEST(ParseArgs, SwitchesGroupsAndErrors) {
    const std::string P = kProg;
    const Case cases[] = {
        {"prefix -", &kDriver, 0, {P, "-a"}, 1, {P}, {"r0:a=1"}, ""},
        {"prefix /", &kDriver, 0, {P, "/a"}, 1, {P}, {"r0:a=1"}, ""},
        {"prefix +", &kDriver, 0, {P, "+a"}, 1, {P}, {"r0:a=1"}, ""},
        {"group in typed order", &kDriver, 0, {P, "-qa", "-aq"}, 1, {P}, {"r1:q=1", "r0:a=1", "r0:a=1", "r1:q=1"}, ""},
        {"only the program's name", &kDriver, 0, {P}, 1, {P}, {}, ""},
        {"program name that looks like switches", &kDriver, 0, {"/aq", "x.c"}, 1, {"/aq", "x.c"}, {}, ""},
        {"program name -f", &kDriver, 0, {"-fOUT"}, 1, {"-fOUT"}, {}, ""},
        {"compaction keeps order", &kDriver, 0, {P, "-a", "x.c", "-fOUT", "y.c"}, 1, {P, "x.c", "y.c"},
         {"r0:a=1", "r2:f='OUT'"}, ""},
        {"empty elements are plain", &kDriver, 0, {P, "", "-q", ""}, 1, {P, "", ""}, {"r1:q=1"}, ""},
        {"lone -", &kDriver, 0, {P, "-", "x.c"}, 0, {P, "x.c"}, {}, "Invalid Arg: -\n"},
        {"lone / (the root, so a hint)", &kDriver, 0, {P, "/"}, 0, {P}, {}, "Invalid Arg: /\n" + root_hint()},
        {"lone +", &kDriver, 0, {P, "+"}, 0, {P}, {}, "Invalid Arg: +\n"},
        {"bad character stops its group", &kDriver, 0, {P, "-aXq", "x.c", "-q"}, 0, {P, "x.c"},
         {"r0:a=1", "r1:q=1"}, "Invalid Arg: -aXq\n"},
        {"every bad argument reported in order", &kDriver, 0, {P, "-z", "x.c", "-a", "/y", "+q!"}, 0, {P, "x.c"},
         {"r0:a=1", "r1:q=1"}, "Invalid Arg: -z\nInvalid Arg: /y\nInvalid Arg: +q!\n"},
        {"high-bit character", &kDriver, 0, {P, "-\xe9"}, 0, {P}, {}, "Invalid Arg: -\xe9\n"},
        {"fold: -A reaches a", &kDriver, 0, {P, "-AQ"}, 1, {P}, {"r0:A=1", "r1:Q=1"}, ""},
        {"fold: -F reaches f of another mode", &kModes, 0, {P, "-F"}, 1, {P}, {"r0:F=''"}, ""},
        {"exact: -A is bad", &kDriver, 1, {P, "-A", "-a"}, 0, {P}, {"r0:a=1"}, "Invalid Arg: -A\n"},
        {"fold: only letters fold", &kPunct, 0, {P, "-`", "-{", "-@["}, 0, {P}, {"r0:@=1", "r1:[=1"},
         "Invalid Arg: -`\nInvalid Arg: -{\n"},
        // "--" goes, and every element after it stays as it is.
        {"-- ends the switches", &kDriver, 0, {P, "-a", "x.c", "--", "-q", "/y", "--", "+z"}, 1,
         {P, "x.c", "-q", "/y", "--", "+z"}, {"r0:a=1"}, ""},
        {"bad switches before -- still count", &kDriver, 0, {P, "-x", "--", "-x"}, 0, {P, "-x"}, {},
         "Invalid Arg: -x\n"},
        {"-- as the last element", &kDriver, 0, {P, "x.c", "--"}, 1, {P, "x.c"}, {}, ""},
        {"--- is a switch", &kDriver, 0, {P, "---", "x.c"}, 0, {P, "x.c"}, {}, "Invalid Arg: ---\n"},
        {"a mode-2 value may be --", &kModes, 0, {P, "-s", "--", "-m"}, 1, {P}, {"r1:s='--'", "r4:m=1"}, ""},
    };
    for (const Case &c : cases) check(c);
}

// A bad switch that names a host path gets one more line, telling how to
// write it as a pattern; the file system decides, so only paths every host
// has or lacks appear here (the driver's tests cover names in a sandbox).
TEST(ParseArgs, HintForABadSwitchThatNamesAPath) {
    PROTOSIFT_POSIX_ONLY("POSIX paths such as /tmp and /dev/null");
    const std::string P = kProg;
    const Case cases[] = {
        {"existing directory", &kDriver, 0, {P, "/tmp"}, 0, {P}, {}, "Invalid Arg: /tmp\nWrite c:/tmp to use it as a pattern.\n"},
        {"wildcards in an existing directory", &kDriver, 0, {P, "/tmp/*.?"}, 0, {P}, {},
         "Invalid Arg: /tmp/*.?\nWrite c:/tmp/*.? to use it as a pattern.\n"},
        {"wildcards at the root", &kDriver, 0, {P, "/*.c"}, 0, {P}, {}, "Invalid Arg: /*.c\nWrite c:/*.c to use it as a pattern.\n"},
        {"wildcards in a missing directory", &kDriver, 0, {P, "/no-such-dir-0/*.c"}, 0, {P}, {},
         "Invalid Arg: /no-such-dir-0/*.c\n"},
        {"wildcards only in the directory part", &kDriver, 0, {P, "/*/no-such-file-0.c"}, 0, {P}, {},
         "Invalid Arg: /*/no-such-file-0.c\n"},
        {"a file, not a directory, before the wildcard", &kDriver, 0, {P, "/dev/null/*"}, 0, {P}, {},
         "Invalid Arg: /dev/null/*\n"},
        {"wildcard switch without a directory", &kDriver, 0, {P, "-?"}, 0, {P}, {}, "Invalid Arg: -?\n"},
        {"each bad argument its own hint", &kDriver, 0, {P, "/tmp", "-z", "/"}, 0, {P}, {},
         "Invalid Arg: /tmp\nWrite c:/tmp to use it as a pattern.\nInvalid Arg: -z\n"
         "Invalid Arg: /\nWrite c:/ to use it as a pattern.\n"},
    };
    for (const Case &c : cases) check(c);
}

TEST(ParseArgs, Modes) {
    const std::string P = kProg;
    const Case cases[] = {
        {"1: value is the rest", &kModes, 0, {P, "-fOUT.H"}, 1, {P}, {"r0:f='OUT.H'"}, ""},
        {"1: last character gives empty text", &kModes, 0, {P, "-f"}, 1, {P}, {"r0:f=''"}, ""},
        {"1: after a flag", &kModes, 0, {P, "-mf"}, 1, {P}, {"r4:m=1", "r0:f=''"}, ""},
        {"1: swallows later switches", &kModes, 0, {P, "-fmx"}, 1, {P}, {"r0:f='mx'"}, ""},
        {"2: takes the next element", &kModes, 0, {P, "-s", "val", "a.c"}, 1, {P, "a.c"}, {"r1:s='val'"}, ""},
        {"2: value beginning with -", &kModes, 0, {P, "-s", "-x"}, 1, {P}, {"r1:s='-x'"}, ""},
        {"2: value beginning with / and +", &kModes, 0, {P, "/s", "/etc", "+s", "+m", "b.c"}, 1, {P, "b.c"},
         {"r1:s='/etc'", "r1:s='+m'"}, ""},
        {"2: rest of group dropped", &kModes, 0, {P, "-sxm", "v"}, 1, {P}, {"r1:s='v'"}, ""},
        {"2: missing value", &kModes, 0, {P, "a.c", "-s"}, 0, {P, "a.c"}, {}, "Missing string for Arg -s\n"},
        {"2: missing after a flag", &kModes, 0, {P, "-ms"}, 0, {P}, {"r4:m=1"}, "Missing string for Arg -ms\n"},
        {"3: + gives 1 to the group", &kModes, 0, {P, "+xy"}, 1, {P}, {"r2:x=1", "r3:y=1"}, ""},
        {"3: - gives 0", &kModes, 0, {P, "-xy"}, 1, {P}, {"r2:x=0", "r3:y=0"}, ""},
        {"3: / gives 0", &kModes, 0, {P, "/yx"}, 1, {P}, {"r3:y=0", "r2:x=0"}, ""},
        {"4: always 1", &kModes, 0, {P, "-m", "/m", "+m"}, 1, {P}, {"r4:m=1", "r4:m=1", "r4:m=1"}, ""},
        {"mixed group", &kModes, 0, {P, "+mxf9"}, 1, {P}, {"r4:m=1", "r2:x=1", "r0:f='9'"}, ""},
    };
    for (const Case &c : cases) check(c);
}

TEST(ParseArgs, RowSelection) {
    const std::string P = kProg;
    const std::vector<Row> twice = {{'a', 4}, {'a', 1}};
    const std::vector<Row> invalid = {{'a', 0}, {'a', 5}, {'a', 1}, {'b', 0}, {'c', 255}};
    const std::vector<Row> cased = {{'A', 4}, {'a', 4}};
    const Case cases[] = {
        {"first matching row wins", &twice, 0, {P, "-a"}, 1, {P}, {"r0:a=1"}, ""},
        {"rows of mode 0 or above 4 never match", &invalid, 0, {P, "-a", "-b", "-c"}, 0, {P}, {"r2:a=''"},
         "Invalid Arg: -b\nInvalid Arg: -c\n"},
        {"folded: first row wins", &cased, 0, {P, "-a"}, 1, {P}, {"r0:a=1"}, ""},
        {"exact: the row of that case", &cased, 1, {P, "-a", "-A"}, 1, {P}, {"r1:a=1", "r0:A=1"}, ""},
    };
    for (const Case &c : cases) check(c);
}

// Handlers may keep their pointers for the whole run: they point into the
// argument texts themselves, which the parser leaves in place.
TEST(ParseArgs, ValuesPointIntoTheArguments) {
    Parsed p = parse(kModes, {kProg, "-fOUT", "-s", "val", "x.c"});
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[0], texts[1].data() + 2);
    EXPECT_EQ(raw[1], texts[3].data());
    EXPECT_STREQ(texts[1].c_str(), "-fOUT");
    EXPECT_EQ(p.left, (std::vector<std::string>{kProg, "x.c"}));
    EXPECT_EQ(vec[1], texts[4].data());
}

}  // namespace
