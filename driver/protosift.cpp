// protosift: builds one C header out of the prototypes marked in C sources.
// A marker line begins with ";*"; it is copied with those two characters
// blanked, and the whole is framed in an include guard and extern "C".
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "driver.h"
#include "dos.h"

char FileMode[2] = {'w', '\0'};
const char *FileName = nullptr;
BOOL quiet = 0;
FILE *dest;

void boolargs(char select, char *) {
    switch (toupper(static_cast<unsigned char>(select))) {
    case 'A': FileMode[0] = 'a'; break;
    case 'Q': quiet = 1; break;
    }
}

void getfilename(char, char *string) { FileName = string; }

namespace {

// What the destination was before the run, when it was a file the walk may
// meet among its sources.
dos::file_id destId;
bool destKnown = false;

[[noreturn]] void write_failed() {
    if (FileName == nullptr) console_failed();
    fatal("Can't write destination %s.\n", FileName);
}

void put(const char *text) {
    if (fputs(text, dest) == EOF) write_failed();
}

void heading(const char *name) {
    int i = 34 - static_cast<int>(strlen(name)) / 2;
    put("\n");
    for (; i > 0; --i) put(" ");
    put("/* ");
    for (const char *temp = name; *temp; ++temp) {
        int c = static_cast<unsigned char>(*temp);
        if (fputc(temp == name ? toupper(c) : tolower(c), dest) == EOF) write_failed();
    }
    put(" */\n\n");
}

// A source that is the destination itself: its marker lines would be gone
// from the header that replaces it.
[[noreturn]] void own_markers() { fatal("Destination %s is also a source.\n", FileName); }

}  // namespace

// Copies the marker lines of inF to dest. Lines of any length pass through
// one fixed block; only the first two characters of each line are judged.
// Between marker lines the block is searched for ';' rather than for line
// ends: ';' is the rarer byte, and only one that follows a line end can open
// a marker line.
void readText(FILE *inF, FILE *, char *name) {
    // Most sources fit whole: one read, straight into the block (the bytes
    // are copied once out of the page cache, not twice through the stream's
    // buffer), and they still sit in the processor's cache when they are
    // filtered and scanned.
    static char block[1 << 17];
    if (FileName != nullptr && !quiet) heading(name);
    dos::file_id in;
    bool fromDest = destKnown && dos::identify(inF, &in) && in == destId;

    // SKIPPING: the line at p has been judged and is not a marker line.
    enum { LINE_START, SEMICOLON, COPYING, SKIPPING } state = LINE_START;
    size_t got;
    while ((got = dos::fread_block(block, sizeof block, inF)) > 0) {
        char *p = block, *end = block + got;
        if (state == SEMICOLON) {  // a line began with ';' at the end of the last block
            if (*p == '*') {
                if (fromDest) own_markers();
                put("  ");
                ++p;
                state = COPYING;
            } else {
                state = SKIPPING;
            }
        }
        while (p < end) {
            switch (state) {
            case LINE_START:
                if (*p == ';' && end - p < 2) {
                    state = SEMICOLON;
                    p = end;
                } else if (*p == ';' && p[1] == '*') {
                    if (fromDest) own_markers();
                    p[0] = p[1] = ' ';
                    state = COPYING;
                } else {
                    state = SKIPPING;
                }
                break;
            case COPYING: {
                char *nl = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
                char *stop = nl ? nl + 1 : end;
                if (fwrite(p, 1, static_cast<size_t>(stop - p), dest) != static_cast<size_t>(stop - p))
                    write_failed();
                if (nl) state = LINE_START;
                p = stop;
                break;
            }
            case SKIPPING: {  // the next line that begins with ';' after p
                char *q = p;
                while ((q = static_cast<char *>(memchr(q + 1, ';', static_cast<size_t>(end - q - 1)))) != nullptr &&
                       q[-1] != '\n') {
                }
                if (q != nullptr) {
                    state = LINE_START;
                    p = q;
                } else {
                    if (end[-1] == '\n') state = LINE_START;
                    p = end;
                }
                break;
            }
            case SEMICOLON:  // only ever set with p at the block's end
                p = end;
                break;
            }
        }
    }
    if (ferror(inF)) fprintf(stderr, "Can't read %s.\n", name);
    if (ferror(dest)) write_failed();
}

ARGLIST ArgList[4] = {
    {'a', 4, boolargs},
    {'q', 4, boolargs},
    {'f', 1, getfilename},
    {0, 0, nullptr},
};
const char *usage_text = "[-aq] -fdest ...";

int protosift_main(int argc, char **argv) {
    banner("ProtoSift Version %d.%02d Feb  9 1995", 1, 0);
    if (!parse_args(&argc, argv, 0) || argc < 2) usage(argv[0] ? argv[0] : "");

    if (FileName == nullptr) {
        dest = stdout;
    } else {
        destKnown = dos::identify(FileName, &destId) && !destId.device;
        // Standard output's own file would be written twice over.
        dos::file_id console;
        if (destKnown && ((dos::identify(stdout, &console) && console == destId) ||
                          (dos::identify(stderr, &console) && console == destId)))
            fatal("Can't open destination %s.\n", FileName);
        dest = dos::fopen_dest(FileName, FileMode);
        if (dest == nullptr) fatal("Can't open destination %s.\n", FileName);
        if (!quiet) {
            time_t ttime = time(nullptr);
            struct tm *ltime = localtime(&ttime);
            char s[128];
            strftime(s, 80, "%A %B %d, %Y  %H:%M:%S", ltime);
            if (fprintf(dest, "\n/* PRotoSift %d.%02d %s */\n", 1, 0, s) < 0) write_failed();
        }
        put("\n#ifndef __ZIRBOPROT__\n");
        put("#define __ZIRBOPROT__\n");
        put("\n#ifdef __cplusplus\n");
        put("extern \"C\" {\n");
        put("#endif // __cplusplus\n");
    }

    FileRecurse(argc - 1, argv + 1, "Grabbing Prototypes from", readText, 0);

    if (FileName != nullptr) {
        put("\n#ifdef __cplusplus\n");
        put("}\n");
        put("#endif // __cplusplus\n");
        put("#endif // __ZIRBOPROT__\n");
        if (dos::fcommit(dest) != 0) write_failed();
    }
    flush_console();  // the console messages count as output too
    return 0;
}
