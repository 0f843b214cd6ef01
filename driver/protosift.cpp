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

// What the destination was before the run, when it was a file the walk may
// meet among its sources.
dos::file_id destId;
bool destKnown = false;

[[noreturn]] void write_failed() {
    if (FileName == nullptr) console_failed();
    fatal("Can't write destination %s.\n", printable(FileName));
}

// Everything the header gets goes through here; what could not be written
// ends the run.
void put(const char *text, size_t n) {
    if (fwrite(text, 1, n, dest) != n) write_failed();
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

// A source that is the destination itself: its marker lines would be gone
// from the header that replaces it.
[[noreturn]] void own_markers() { fatal("Destination %s is also a source.\n", printable(FileName)); }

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
    bool fromDest = destKnown && dos::identify(inF, &in) && in == destId;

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
    if (fromDest && (note & NOTE_MARKED)) own_markers();
    // Each span's marker lines are gathered at its start and leave in one
    // put: a put per line cost more than the line's copy.
    if (got > 0) put(span, got);
    scan_state state = static_cast<scan_state>(note & NOTE_STATE);
    while ((span = dos::fread_span(inF, block, sizeof block, &got)), got > 0) {
        char *p = span, *end = span + got;
        if (state == SEMICOLON) {  // a line began with ';' at the end of the last span
            if (*p == '*') {
                if (fromDest) own_markers();
                put("  ");
                ++p;
                state = COPYING;
            } else {
                state = SKIPPING;
            }
        }
        bool marked = false;
        char *out = gather(p, end, span, state, marked);
        if (marked && fromDest) own_markers();
        if (out > span) put(span, static_cast<size_t>(out - span));
    }
    // A last marker line without its line end gets one, so that nothing
    // written next runs on into it.
    if (state == COPYING) put("\n");
    if (ferror(dest)) write_failed();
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
    fputs("  -a            append a whole new header to dest instead of replacing it\n"
          "  -q            quiet: no time-stamp comment and no file headings\n"
          "  -fdest        write the header to dest (else marker lines to standard output)\n"
          "  --guard=NAME  guard the header with the macro NAME (default __ZIRBOPROT__)\n"
          "  --c89         write the frame's comments as /* */, which C89 takes\n"
          "  --lf          end the lines of dest with LF alone (default CR LF)\n"
          "  --silent      no banner and no progress lines; every message on standard error\n"
          "  --help        print this help and end\n"
          "  --version     print the version and end\n"
          "  @file         read patterns from file, one a line, in place of @file\n",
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

void set_guard(const char *value) {
    if (is_identifier(value))
        guard = value;
    else if (badGuard == nullptr)
        badGuard = value;
}

const LongOption longOptions[] = {
    {"--help", [](const char *) { if (ending == nullptr) ending = help; }},
    {"--version", [](const char *) { if (ending == nullptr) ending = version; }},
    {"--guard=", set_guard},
    {"--c89", [](const char *) { c89 = 1; }},
    {"--lf", [](const char *) { lfEnds = 1; }},
    {"--silent", [](const char *) { silent = 1; }},
};

// Applies the long options among the arguments and removes them; every
// other argument is left for the switch parser.
void long_options(int *argc, char **argv) {
    for (int pos = 1; pos < *argc;) {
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
        --*argc;
        for (int i = pos; i < *argc; ++i) argv[i] = argv[i + 1];
    }
}

// A long option whose value is unusable: unlike a bad switch, this ends the
// run with status 2, so that a build that asked for the option stops
// rather than go on without its header.
[[noreturn]] void bad_value(const char *prog_name) {
    fprintf(stderr, "Invalid Arg: --guard=%s (a guard is a C identifier)\n", printable(badGuard));
    usage_line(silent ? stderr : stdout, prog_name);
    flush_console();
    exit(2);
}

// The patterns that response files hold, alive for the whole run as the
// arguments are: the walk is handed pointers into them.
std::deque<std::string> listed;

bool is_blank(const std::string &line) { return line.find_first_not_of(" \t") == std::string::npos; }

// Appends the patterns of the response file `name`, one a line, to
// `patterns`. It is read as every file the tool reads, so a CR before a
// line end is dropped: a list saved with CR LF gives the patterns it
// shows, not names with a CR that match nothing. Blank lines are skipped;
// any other line is one pattern as it stands, never a switch or another
// response file. A list that cannot be read leaves the header unknown:
// the run ends before anything is written.
void read_patterns(const char *name, std::vector<char *> &patterns) {
    FILE *in = dos::fopen_typed(name);
    if (in == nullptr) fatal("Can't open response file %s.\n", printable(name));
    std::string text;
    char block[1 << 12];
    for (size_t n; (n = dos::fread_block(block, sizeof block, in)) > 0;) text.append(block, n);
    bool failed = ferror(in) != 0;
    fclose(in);
    if (failed) fatal("Can't read response file %s.\n", printable(name));
    // As for a source: a list in UTF-16 (PowerShell's >) would give no
    // pattern that matches, and a UTF-8 mark is no part of the first one.
    if (text.compare(0, 2, "\xff\xfe") == 0 || text.compare(0, 2, "\xfe\xff") == 0)
        fatal("Can't read response file %s: UTF-16 text.\n", printable(name));
    size_t at = text.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (is_blank(line)) continue;
        listed.push_back(line);
        patterns.push_back(listed.back().data());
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

int build_header(int argc, char **argv) {
    const char *prog_name = argv[0] ? argv[0] : "";
    long_options(&argc, argv);
    banner("ProtoSift Version %d.%02d Feb  9 1995", 1, 0);
    if (ending != nullptr) ending(prog_name);
    if (badGuard != nullptr) bad_value(prog_name);
    if (!parse_args(&argc, argv, 0) || argc < 2) usage(prog_name);
    // What is left are patterns, and @FILE stands for those FILE lists.
    std::vector<char *> patterns;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '@')
            read_patterns(argv[i] + 1, patterns);
        else
            patterns.push_back(argv[i]);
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
        // Binary: each "\n" stays a lone LF.
        const char mode[] = {FileMode[0], lfEnds ? 'b' : '\0', '\0'};
        dest = dos::fopen_dest(FileName, mode);
        if (dest == nullptr) fatal("Can't open destination %s.\n", printable(FileName));
        if (!quiet) {
            time_t ttime = time(nullptr);
            struct tm *ltime = localtime(&ttime);
            // No local time to be had (a clock past what the system can
            // show): the universal one, else the epoch's fields.
            struct tm none = {};
            if (ltime == nullptr) ltime = gmtime(&ttime);
            if (ltime == nullptr) ltime = &none;
            char s[128];
            strftime(s, 80, "%A %B %d, %Y  %H:%M:%S", ltime);
            char version[32];
            snprintf(version, sizeof version, "PRotoSift %d.%02d ", 1, 0);
            put("\n/* ");
            put(version);
            put(s);
            put(" */\n");
        }
        put("\n#ifndef ");
        put(guard);
        put("\n#define ");
        put(guard);
        put("\n\n#ifdef __cplusplus\n");
        put("extern \"C\" {\n");
        endif_line("__cplusplus");
    }

    int unread =
        FileRecurse(static_cast<int>(patterns.size()), patterns.data(), "Grabbing Prototypes from", readText, 0,
                    prepare_text) +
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
    if (FileName != nullptr && dos::fcommit(dest) != 0) {
        // Others kept the old header open: it is whole, and stays.
        if (errno == EBUSY) fatal("Can't replace destination %s.\n", FileName);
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
