// protosift: builds one C header out of the prototypes marked in C sources.
// A marker line begins with ";*"; it is copied with those two characters
// blanked, and the whole is framed in an include guard and extern "C".
// Here: the switches and long options, the response files, readText and
// the header's frame; the scan for the next line that may be a marker line
// is markers.cpp.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "driver.h"
#include "dos.h"
#include "markers.h"

char FileMode[2] = {'w', '\0'};
const char *FileName = nullptr;
BOOL quiet = 0;
FILE *dest;
const char *guard = "__ZIRBOPROT__";
BOOL c89 = 0;
BOOL lfEnds = 0;
BOOL check = 0;
BOOL compare = 0;
const char *depFile = nullptr;

void boolargs(char select, char *) {
    switch (toupper(static_cast<unsigned char>(select))) {
    case 'A': FileMode[0] = 'a'; break;
    case 'Q': quiet = 1; break;
    }
}

void getfilename(char, char *string) { FileName = string; }

namespace {

// Sources that were no text readText could judge: each fails the run as a
// source that could not be read does.
int refused = 0;

// What the destination and the depfile were before the run, when they
// were files the walk may meet among its sources.
dos::file_id destId, depId;
bool destKnown = false, depKnown = false;

[[noreturn]] void write_failed() {
    if (FileName == nullptr) console_failed();
    fatal("Can't write destination %s.\n", printable(FileName));
}

// The destination as it was, read alongside the header the run makes, for
// --check and --compare: whether the new header's bytes are the old ones,
// the time-stamp line aside. The old bytes are read as they are, so that a
// header whose line ends differ is not the same.
struct Old {
    FILE *in = nullptr;
    bool same = false;  // every byte so far is the old one
    char block[1 << 14];
    size_t at = 0, len = 0;

    // The next old byte; -1 at the end or on an error.
    int next() {
        if (at == len) {
            at = 0;
            len = in != nullptr ? dos::fread_block(block, sizeof block, in) : 0;
            if (len == 0) return -1;
        }
        return static_cast<unsigned char>(block[at++]);
    }
} old;
bool comparing = false;

void compare_text(const char *text, size_t n) {
    for (size_t i = 0; i < n && old.same; ++i) {
        int c = static_cast<unsigned char>(text[i]);
        if ((c == '\n' && !lfEnds && old.next() != '\r') || old.next() != c) old.same = false;
    }
}

// Whether `t` is a time as the stamp shows one, "%A %B %d, %Y  %H:%M:%S"
// in the C locale: any time, but nothing else, since a line that only ends
// as the stamp does may hold text the compiler reads.
bool is_stamp_time(const std::string &t) {
    static const char *const days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    static const char *const months[] = {"January", "February", "March",     "April",   "May",      "June",
                                         "July",    "August",   "September", "October", "November", "December"};
    size_t at = 0;
    auto word = [&](const char *const *names, size_t count) {
        for (size_t i = 0; i < count; ++i)
            if (t.compare(at, strlen(names[i]), names[i]) == 0) {
                at += strlen(names[i]);
                return true;
            }
        return false;
    };
    // '9' stands for a digit, any other character for itself.
    auto shape = [&](const char *form) {
        for (; *form; ++form, ++at)
            if (at == t.size() || (*form == '9' ? !isdigit(static_cast<unsigned char>(t[at])) : t[at] != *form))
                return false;
        return true;
    };
    return word(days, 7) && shape(" ") && word(months, 12) && shape(" 99, 9999  99:99:99") && at == t.size();
}

// The rest of the old time-stamp line, whatever time it shows: the time in
// the stamp's form, then " */" and a line end.
void skip_stamp() {
    std::string line;
    for (int c; old.same && (c = old.next()) != '\n';) {
        if (c < 0 || line.size() > 200) old.same = false;
        line += static_cast<char>(c);
    }
    const std::string end = lfEnds ? " */" : " */\r";
    if (line.size() < end.size() || line.compare(line.size() - end.size(), end.size(), end) != 0 ||
        !is_stamp_time(line.substr(0, line.size() - end.size())))
        old.same = false;
}

// Everything the header gets goes through here; what could not be written
// ends the run. With --check there is no destination: it is only compared.
void put(const char *text, size_t n) {
    if (comparing && old.same) compare_text(text, n);
    if (dest != nullptr && fwrite(text, 1, n, dest) != n) write_failed();
}

void put(const char *text) { put(text, strlen(text)); }

void heading(const char *name) {
    int i = 34 - static_cast<int>(strlen(name)) / 2;
    put("\n");
    for (; i > 0; --i) put(" ");
    put("/* ");
    // Control characters are shown as '?', as on the console, one a byte:
    // a line end in a name would put the rest of it on a line of its own,
    // which may begin with the marker.
    const char *shown = printable(name);
    for (const char *temp = shown; *temp; ++temp) {
        int c = static_cast<unsigned char>(*temp);
        char recased = static_cast<char>(temp == shown ? toupper(c) : tolower(c));
        put(&recased, 1);
    }
    put(" */\n\n");
}

// A source that is the destination or the depfile: its marker lines would
// be gone with the file that replaces it.
const char *overwritten = nullptr;
[[noreturn]] void own_markers() {
    if (overwritten == FileName) fatal("Destination %s is also a source.\n", printable(FileName));
    fatal("Depfile %s is also a source.\n", printable(overwritten));
}

}  // namespace

// Copies the marker lines of inF to dest. Lines of any length pass through
// one fixed block; only the first two characters of each line are judged.
// Between marker lines the block is searched for a line end and ';'.
void readText(FILE *inF, FILE *, char *name) {
    // The text is judged where the stream holds it. A source read ahead
    // comes with its first text already judged (prepare_text, on the
    // reader's worker), which leaves this thread only the marker lines to
    // write; any other stream is read into this block, most sources in one
    // read, straight from the file, and judged here the same way.
    static char block[1 << 17];
    if (FileName != nullptr && !quiet) heading(name);
    dos::file_id in;
    overwritten = nullptr;
    if ((destKnown || depKnown) && dos::identify(inF, &in)) {
        if (destKnown && in == destId)
            overwritten = FileName;
        else if (depKnown && in == depId)
            overwritten = depFile;
    }
    bool fromOutput = overwritten != nullptr;

    size_t got;
    int note;
    char *span = dos::fread_prepared(inF, &got, &note);
    if (span == nullptr) {
        // The first bytes tell what kind of text this is, and a short read
        // may not bring all three.
        span = dos::fread_span(inF, block, sizeof block, &got);
        if (got > 0 && got < 3) {
            if (span != block) memmove(block, span, got);
            span = block;
            for (size_t more; got < 3 && (more = dos::fread_block(block + got, sizeof block - got, inF)) > 0;)
                got += more;
        }
        got = prepare_text(span, got, &note);
    }
    if (note & NOTE_UTF16) {
        fprintf(stderr, "Can't read %s: UTF-16 text.\n", printable(name));
        ++refused;
        return;
    }
    if (fromOutput && (note & NOTE_MARKED)) own_markers();
    // Each span's marker lines are gathered at its start and leave in one
    // put: a put per line cost more than the line's copy.
    if (got > 0) put(span, got);
    scan_state state = static_cast<scan_state>(note & NOTE_STATE);
    while ((span = dos::fread_span(inF, block, sizeof block, &got)), got > 0) {
        char *p = span, *end = span + got;
        if (state == SEMICOLON) {  // a line began with ';' at the end of the last span
            if (*p == '*') {
                if (fromOutput) own_markers();
                put("  ");
                ++p;
                state = COPYING;
            } else {
                state = SKIPPING;
            }
        }
        bool marked = false;
        char *out = gather(p, end, span, state, marked);
        if (marked && fromOutput) own_markers();
        if (out > span) put(span, static_cast<size_t>(out - span));
    }
    // A last marker line without its line end gets one, so that nothing
    // written next runs on into it.
    if (state == COPYING) put("\n");
    if (dest != nullptr && ferror(dest)) write_failed();
}

namespace {

// The closing of an #if block of the frame, with the name it closes in a
// comment.
void endif_line(const char *name) {
    put(c89 ? "#endif /* " : "#endif // ");
    put(name);
    put(c89 ? " */\n" : "\n");
}

// Long options are whole arguments, taken before the switch parser, which
// would read --help as the switch letters -, h, e, l and p. A row whose
// name ends in '=' takes the rest of the argument as its value.
struct LongOption {
    const char *name;
    void (*routine)(const char *value);
};

// --help or --version, the first given: it ends the run once the banner is
// out.
void (*ending)(const char *prog_name) = nullptr;
// The value of the first --guard= that is no C identifier, or null.
const char *badGuard = nullptr;

[[noreturn]] void help(const char *prog_name) {
    usage_line(stdout, prog_name);
    fputs("  -a                 append a whole new header to dest instead of replacing it\n"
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
          "2 a command line or SOURCE_DATE_EPOCH that cannot be used.\n",
          stdout);
    flush_console();
    exit(0);
}

[[noreturn]] void version(const char *) {
    fputs("ProtoSift " PROTOSIFT_VERSION "\n", stdout);
    flush_console();
    exit(0);
}

// A letter or '_', then letters, digits and '_': ASCII only, whatever the
// locale.
bool is_identifier(const char *s) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(*s)) return false;
    for (++s; *s; ++s)
        if (!letter(*s) && !(*s >= '0' && *s <= '9')) return false;
    return true;
}

// Identifiers no guard may be: the keywords of C (to C23) and C++ (to
// C++23) and C++'s named operators, which a compiler refuses as a macro
// name or which, defined empty, take every declaration after them apart;
// the preprocessor's own operators; and __cplusplus, which would open the
// frame's extern "C" in C.
bool is_reserved(const char *s) {
    static const char *const words[] = {
        "_Alignas", "_Alignof", "_Atomic", "_BitInt", "_Bool", "_Complex", "_Decimal128", "_Decimal32",
        "_Decimal64", "_Generic", "_Imaginary", "_Noreturn", "_Pragma", "_Static_assert", "_Thread_local",
        "__VA_ARGS__", "__VA_OPT__", "__cplusplus", "__has_c_attribute", "__has_cpp_attribute", "__has_embed",
        "__has_include", "__has_include_next", "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand",
        "bitor", "bool", "break", "case", "catch", "char", "char16_t", "char32_t", "char8_t", "class", "co_await",
        "co_return", "co_yield", "compl", "concept", "const", "const_cast", "consteval", "constexpr", "constinit",
        "continue", "decltype", "default", "defined", "delete", "do", "double", "dynamic_cast", "else", "enum",
        "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long",
        "mutable", "namespace", "new", "noexcept", "not", "not_eq", "nullptr", "operator", "or", "or_eq",
        "private", "protected", "public", "register", "reinterpret_cast", "requires", "restrict", "return",
        "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct", "switch", "template",
        "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename", "typeof",
        "typeof_unqual", "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor",
        "xor_eq",
    };
    for (const char *w : words)
        if (strcmp(s, w) == 0) return true;
    return false;
}

void set_guard(const char *value) {
    if (is_identifier(value) && !is_reserved(value))
        guard = value;
    else if (badGuard == nullptr)
        badGuard = value;
}

// Each --files-from= leaves this in its place among the arguments, for the
// names its list holds, which are read once the switches are taken.
char listMark[] = "";
std::deque<const char *> nameLists;

const LongOption longOptions[] = {
    {"--help", [](const char *) { if (ending == nullptr) ending = help; }},
    {"--version", [](const char *) { if (ending == nullptr) ending = version; }},
    {"--guard=", set_guard},
    {"--c89", [](const char *) { c89 = 1; }},
    {"--lf", [](const char *) { lfEnds = 1; }},
    {"--silent", [](const char *) { silent = 1; }},
    {"--check", [](const char *) { check = 1; }},
    {"--compare", [](const char *) { compare = 1; }},
    {"--depfile=", [](const char *value) { depFile = value; }},
    {"--files-from=", [](const char *value) { nameLists.push_back(value); }},
};

// Applies the long options among the arguments and removes them, up to a
// "--", which ends them as it ends the switches; every other argument is
// left for the switch parser. A --files-from= leaves listMark in its place.
void long_options(int *argc, char **argv) {
    for (int pos = 1; pos < *argc;) {
        if (strcmp(argv[pos], "--") == 0) return;
        const LongOption *found = nullptr;
        const char *value = nullptr;
        for (const LongOption &o : longOptions) {
            size_t n = strlen(o.name);
            if (o.name[n - 1] == '=' ? strncmp(argv[pos], o.name, n) == 0 : strcmp(argv[pos], o.name) == 0) {
                found = &o;
                value = argv[pos] + n;
                break;
            }
        }
        if (found == nullptr) {
            ++pos;
            continue;
        }
        found->routine(value);
        if (strncmp(found->name, "--files-from=", 13) == 0) {
            argv[pos++] = listMark;
            continue;
        }
        --*argc;
        for (int i = pos; i < *argc; ++i) argv[i] = argv[i + 1];
    }
}

// A long option whose value is unusable, or options that do not go
// together: a usage error, as a bad switch is.
[[noreturn]] void bad_value(const char *prog_name) {
    if (is_identifier(badGuard))
        fprintf(stderr, "Invalid Arg: --guard=%s (%s is reserved in C or C++)\n", badGuard, badGuard);
    else
        fprintf(stderr, "Invalid Arg: --guard=%s (a guard is a C identifier)\n", printable(badGuard));
    usage_error(prog_name);
}

[[noreturn]] void bad_together(const char *prog_name, const char *option, const char *why) {
    fprintf(stderr, "Invalid Arg: %s (%s)\n", printable(option), why);
    usage_error(prog_name);
}

// What the options ask for together must make sense: a file an option
// names has a name; --check, --compare and --depfile= are about a named
// header; an append always changes it; --check writes nothing, a
// dependency file neither.
void options_together(const char *prog_name) {
    std::string dep = std::string("--depfile=") + (depFile != nullptr ? depFile : "");
    if (depFile != nullptr && *depFile == '\0') bad_together(prog_name, "--depfile=", "it needs a name");
    for (const char *list : nameLists)
        if (*list == '\0') bad_together(prog_name, "--files-from=", "it needs a name");
    if (FileName == nullptr) {
        if (check) bad_together(prog_name, "--check", "it needs -fdest");
        if (compare) bad_together(prog_name, "--compare", "it needs -fdest");
        if (depFile != nullptr) bad_together(prog_name, dep.c_str(), "it needs -fdest");
    }
    if (FileMode[0] == 'a') {
        if (check) bad_together(prog_name, "--check", "an append always changes dest");
        if (compare) bad_together(prog_name, "--compare", "an append always changes dest");
    }
    if (check && depFile != nullptr) bad_together(prog_name, dep.c_str(), "--check writes nothing");
    dos::file_id a, b;
    if (depFile != nullptr && FileName != nullptr &&
        (strcmp(depFile, FileName) == 0 || (dos::identify(depFile, &a) && dos::identify(FileName, &b) && a == b)))
        bad_together(prog_name, dep.c_str(), "it names dest");
}

// The time of the time stamp: SOURCE_DATE_EPOCH, the reproducible-builds
// convention, in UTC, when it is set; else now, in local time. A value
// that is no count of seconds from 1970 to the end of 9999 (the stamp's
// four-digit year) ends the run before anything is touched.
bool epochSet = false;
time_t epoch;

void read_epoch() {
    const char *v = getenv("SOURCE_DATE_EPOCH");
    if (v == nullptr) return;
    const unsigned long long most = 253402300799ULL;  // 9999-12-31 23:59:59
    unsigned long long n = 0;
    bool ok = *v != '\0';
    for (const char *p = v; ok && *p; ++p) {
        ok = *p >= '0' && *p <= '9';
        n = n * 10 + static_cast<unsigned>(*p - '0');
        if (n > most) ok = false;
    }
    epoch = static_cast<time_t>(n);
    if (ok && n <= most && static_cast<unsigned long long>(epoch) == n) {
        struct tm *t = gmtime(&epoch);
        if (t != nullptr) {
            epochSet = true;
            return;
        }
    }
    fprintf(stderr, "Invalid SOURCE_DATE_EPOCH=%s (whole seconds since 1970, at most %llu)\n", printable(v), most);
    flush_console();
    exit(2);
}

// The time-stamp text, "%A %B %d, %Y  %H:%M:%S", into s.
void stamp_time(char *s, size_t size) {
    time_t ttime = epochSet ? epoch : time(nullptr);
    struct tm *ltime = epochSet ? gmtime(&ttime) : localtime(&ttime);
    if (ltime == nullptr) fatal("Can't read the clock.\n");
    strftime(s, size, "%A %B %d, %Y  %H:%M:%S", ltime);
}

// The patterns that response files hold, alive for the whole run as the
// arguments are: the walk is handed pointers into them.
std::deque<std::string> listed;

bool is_blank(const std::string &line) { return line.find_first_not_of(" \t") == std::string::npos; }

// What the walk is given: patterns, and names taken as they stand.
struct Walked {
    std::vector<char *> names;
    std::vector<char> exact;
    void add(char *name, bool as_it_stands) {
        names.push_back(name);
        exact.push_back(as_it_stands);
    }
};

// Appends the lines of a list to `walked`: for @FILE (`what` "response
// file") patterns, blank lines skipped; for --files-from= ("file list")
// names taken as they stand, empty lines skipped. It is read as every file
// the tool reads, so a CR before a line end is dropped: a list saved with
// CR LF gives the names it shows, not names with a CR that match nothing.
// A line is never a switch or another list. A list that cannot be read
// leaves the header unknown: the run ends before anything is written; so
// does one that holds a NUL byte (find -print0), whose lines would be cut
// short at it.
void read_list(const char *name, const char *what, bool as_they_stand, Walked &walked) {
    FILE *in = dos::fopen_typed(name);
    if (in == nullptr) fatal("Can't open %s %s.\n", what, printable(name));
    std::string text;
    char block[1 << 12];
    for (size_t n; (n = dos::fread_block(block, sizeof block, in)) > 0;) text.append(block, n);
    bool failed = ferror(in) != 0;
    fclose(in);
    if (failed) fatal("Can't read %s %s.\n", what, printable(name));
    // As for a source: a list in UTF-16 (PowerShell's >) would give no
    // pattern that matches, and a UTF-8 mark is no part of the first one.
    if (text.compare(0, 2, "\xff\xfe") == 0 || text.compare(0, 2, "\xfe\xff") == 0)
        fatal("Can't read %s %s: UTF-16 text.\n", what, printable(name));
    if (text.find('\0') != std::string::npos) fatal("Can't read %s %s: it holds a NUL byte.\n", what, printable(name));
    size_t at = text.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (as_they_stand ? line.empty() : is_blank(line)) continue;
        listed.push_back(line);
        walked.add(listed.back().data(), as_they_stand);
    }
}

}  // namespace

ARGLIST ArgList[4] = {
    {'a', 4, boolargs},
    {'q', 4, boolargs},
    {'f', 1, getfilename},
    {0, 0, nullptr},
};
const char *usage_text = "[-aq] -fdest ...";

namespace {

// --depfile=: a rule for make and Ninja naming the header and what it was
// made from, written as the header is, in full or not at all.
FILE *depOut = nullptr;
std::vector<std::string> depends;
std::set<std::string> depended;

// A name as GNU make and Ninja both read it in a rule: a blank and '#'
// after a backslash (the backslashes before them doubled), ':' after one
// (but a Windows drive's), '$' doubled; as a target, '%' too, which would
// make the rule a pattern rule (Ninja takes a target's name from the build
// file, not from here). False for a name that one of them would read
// otherwise: a control character, or a character that make takes for
// syntax (=, ;, |, parentheses, quotes, wildcards) or that Ninja drops.
bool make_name(const std::string &name, std::string &out, bool target) {
    out.clear();
    size_t backslashes = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == ' ' || c == '#' || (c == '%' && target)) {
            out.append(backslashes + 1, '\\');
        } else if (c == '$') {
            out += '$';
        } else if (c == ':') {
            // A drive's colon, where the host has drives (the last component
            // of "X:" is then empty), is read as one by both.
            bool drive = i == 1 && i + 1 < name.size() && dos::is_sep(name[i + 1]) &&
                         *dos::last_component(name.substr(0, 2).c_str()) == '\0';
            if (!drive) out += '\\';
        } else if (!(c >= 0x80 || isalnum(c) || strchr("+,-./_~!%{}@\\", c) != nullptr)) {
            return false;
        }
        backslashes = c == '\\' ? backslashes + 1 : 0;
        out += static_cast<char>(c);
    }
    return !out.empty();
}

// A file read or a directory searched, as a prerequisite: by its absolute
// path, which finds it from wherever the build runs, once.
void depend(const char *name) {
    std::string path;
    if (!dos::absolute_path(name != nullptr ? name : "", path))
        fatal("Can't tell where %s is, for %s.\n", printable(name != nullptr ? name : "."), printable(depFile));
    if (depended.insert(path).second) depends.push_back(path);
}

// The rule, and an empty rule for each prerequisite (as gcc -MP writes
// them), so that a source removed stops no build: make takes it as made,
// and the header is made again without it.
void write_depfile() {
    std::string rule, name, target;
    auto unreadable = [](const char *what) {
        fatal("Can't write %s to %s: make and Ninja cannot both read the name.\n", printable(what),
              printable(depFile));
    };
    if (!make_name(FileName, rule, true)) unreadable(FileName);
    rule += ":";
    std::string empty;
    for (const std::string &path : depends) {
        if (!make_name(path, name, false) || !make_name(path, target, true)) unreadable(path.c_str());
        rule += " \\\n " + name;
        empty += "\n" + target + ":\n";
    }
    rule += "\n" + empty;
    if (fwrite(rule.data(), 1, rule.size(), depOut) != rule.size() || dos::fcommit(depOut) != 0)
        fatal("Can't write %s.\n", printable(depFile));
}

// Opens the old destination for --check and --compare. With --check one
// that cannot be read (but for one that is not there) ends the run.
void open_old() {
    comparing = true;
    old.in = dos::fopen(FileName, "rb");
    old.same = old.in != nullptr;
    if (old.in == nullptr && check && errno != ENOENT) fatal("Can't open destination %s.\n", printable(FileName));
}

// Whether the header made is the old one: every byte compared, and no old
// byte left over.
bool unchanged() {
    if (old.in == nullptr) return false;
    bool same = old.same && old.next() < 0 && !ferror(old.in);
    fclose(old.in);
    old.in = nullptr;
    return same;
}

int build_header(int argc, char **argv) {
    bool unopened = false;  // a --compare destination that could not be opened for the new header
    const char *prog_name = argv[0] ? argv[0] : "";
    const bool no_arguments = argc < 2;
    long_options(&argc, argv);
    // The arguments after "--", which the switch parser leaves at the end.
    int as_given = 0;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--") == 0) {
            as_given = argc - 1 - i;
            break;
        }
    banner("ProtoSift Version %d.%02d Feb  9 1995", 1, 0);
    if (ending != nullptr) ending(prog_name);
    if (badGuard != nullptr) bad_value(prog_name);
    if (!parse_args(&argc, argv, 0)) usage_error(prog_name);
    if (argc < 2) {
        if (no_arguments) usage(prog_name);
        usage_error(prog_name);
    }
    options_together(prog_name);
    read_epoch();
    // What is left are patterns and names as they stand; @FILE stands for
    // the patterns FILE lists, and each --files-from= for its names.
    Walked walked;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == listMark) {
            read_list(nameLists.front(), "file list", true, walked);
            nameLists.pop_front();
        } else if (i >= argc - as_given) {
            walked.add(argv[i], true);
        } else if (argv[i][0] == '@') {
            read_list(argv[i] + 1, "response file", false, walked);
        } else {
            walked.add(argv[i], false);
        }
    }

    if (FileName == nullptr) {
        dest = stdout;
    } else {
        destKnown = dos::identify(FileName, &destId) && !destId.device;
        // Standard output's own file would be written twice over.
        dos::file_id console;
        if (destKnown && ((dos::identify(stdout, &console) && console == destId) ||
                          (dos::identify(stderr, &console) && console == destId)))
            fatal("Can't open destination %s.\n", printable(FileName));
        if (check || compare) open_old();
        // Binary: each "\n" stays a lone LF.
        const char mode[] = {FileMode[0], lfEnds ? 'b' : '\0', '\0'};
        dest = check ? nullptr : dos::fopen_dest(FileName, mode);
        // With --compare a header that cannot be replaced (read-only, on a
        // read-only file system) may need no replacing: the end tells.
        unopened = dest == nullptr && !check;
        if (unopened && !(compare && old.in != nullptr)) fatal("Can't open destination %s.\n", printable(FileName));
        if (depFile != nullptr) {
            depKnown = dos::identify(depFile, &depId) && !depId.device;
            // Binary: make on Windows reads LF as well.
            depOut = dos::fopen_dest(depFile, "wb");
            if (depOut == nullptr) fatal("Can't open %s.\n", printable(depFile));
        }
        if (!quiet) {
            char s[128];
            stamp_time(s, 80);
            char version[32];
            snprintf(version, sizeof version, "PRotoSift %d.%02d ", 1, 0);
            put("\n/* ");
            put(version);
            // The old stamp's time is no difference.
            if (comparing && old.same) skip_stamp();
            bool was = comparing;
            comparing = false;
            put(s);
            put(" */\n");
            comparing = was;
        }
        put("\n#ifndef ");
        put(guard);
        put("\n#define ");
        put(guard);
        put("\n\n#ifdef __cplusplus\n");
        put("extern \"C\" {\n");
        endif_line("__cplusplus");
    }

    int unread = FileRecurse(static_cast<int>(walked.names.size()), walked.names.data(), "Grabbing Prototypes from",
                             readText, 0, prepare_text, walked.exact.data(), depFile != nullptr ? depend : nullptr) +
                 refused;
    // A header without a source's prototypes is no success. Each source was
    // reported where it failed; this says what became of the header, which
    // a failed run leaves as it was. On the console the marker lines already
    // shown stay, and the status tells.
    if (unread != 0) {
        if (FileName != nullptr)
            fatal("Destination %s left as it was: not every source was read.\n", printable(FileName));
        flush_console();
        return 1;
    }

    if (FileName != nullptr) {
        put("\n#ifdef __cplusplus\n");
        put("}\n");
        endif_line("__cplusplus");
        endif_line(guard);
    }
    // The console messages count as output too, and a run that could not
    // write them fails before the header takes its name.
    flush_console();
    if (check) {
        if (unchanged()) return 0;
        fprintf(stderr, "%s is not up to date.\n", printable(FileName));
        return 1;
    }
    bool same = compare && unchanged();
    if (unopened && !same) fatal("Can't open destination %s.\n", printable(FileName));
    // The rule goes in place before the header, so that a rule that could
    // not be written fails the run with the header as it was.
    if (depOut != nullptr) write_depfile();
    // An unchanged header is not put in place: the new file goes when the
    // run ends, as it goes whenever fcommit is not reached, and the old one
    // keeps its inode and its time.
    if (same) return 0;
    if (FileName != nullptr && dos::fcommit(dest) != 0) {
        // Others kept the old header open: it is whole, and stays.
        if (errno == EBUSY) fatal("Can't replace destination %s.\n", printable(FileName));
        write_failed();
    }
    return 0;
}

}  // namespace

int protosift_main(int argc, char **argv) {
    // Running out of memory ends the run as any other failure does: a
    // header named by -f stays as it was, and nothing is left of the run.
    try {
        return build_header(argc, argv);
    } catch (const std::bad_alloc &) {
        fatal("Out of memory.\n");
    }
}
