// The tool library: switch parsing, console messages and the file-spec
// walker. It knows nothing of the application beyond the two globals the
// application defines under fixed names, ArgList and usage_text.
#ifndef PROTOSIFT_TOOLLIB_H
#define PROTOSIFT_TOOLLIB_H

#include <cstddef>
#include <cstdio>

typedef int BOOL;

// A switch handler. `select` is the switch character as typed; `string`
// depends on the table row's mode: modes 1 and 2 pass text, modes 3 and 4
// pass the number 0 or 1 held in the pointer (see arg_value).
typedef void (*FUNC)(char select, char *string);

// One row of a switch table; the row whose id is 0 ends the table.
struct ARGLIST {
    char id;
    unsigned char mode;  // 1: rest of argument, 2: next element, 3: +/- flag, 4: flag
    FUNC routine;
};

// The walker's per-file callback: input stream, output stream (null in
// read-only mode) and the file's bare name, valid only during the call and
// not to be changed.
typedef void (*FILEFUNC)(FILE *inF, FILE *outF, char *name);

// Defined by the application.
extern ARGLIST ArgList[];
extern const char *usage_text;

// The number a mode-3 or mode-4 handler receives in its `string` argument.
inline int arg_value(const char *string) {
    return static_cast<int>(reinterpret_cast<__INTPTR_TYPE__>(string));
}

// args. An element "--" ends the switches: it is removed, and every
// element after it is left as a plain argument, whatever it begins with.
BOOL parse_args(int *argc, char **argv, int case_sensitive);

// Set by the application before its first console output. Nonzero: no
// banner and no progress lines, and the messages that go to standard
// output (fatal's, the usage line) go to standard error, so that standard
// output carries nothing but what the application writes there.
extern BOOL silent;

// fatal: "Fatal error: " and the message on standard output, then status 1.
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The one way out when the console itself fails: "Can't write standard
// output." on standard error, then status 1.
[[noreturn]] void console_failed(void);
// Flushes standard output and ends the run through console_failed when
// anything written there was lost: output nobody could read is no success.
void flush_console(void);
// A name as the console shows it: every byte of a control character as
// '?', as ls -q hides them, so that no name moves the cursor, forges a line
// or sets off an escape sequence. Controls are the bytes below 0x20 and
// 0x7F, and the C1 controls U+0080 to U+009F, which terminals that honour
// them take for ESC sequences: in UTF-8 (C2 80 to C2 9F), and as a byte of
// their own (80 to 9F) that no UTF-8 character holds. One '?' a byte keeps
// the name's length, by which a heading is indented. The name itself when
// it has none; else a copy, which lasts until three more copies have been
// made.
const char *printable(const char *name);

// usage
void banner(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The usage line on `out`: "Usage:", the program's short name and usage_text.
void usage_line(FILE *out, const char *prog_name);
// The usage line (on standard error when silent), then status 0.
[[noreturn]] void usage(const char *prog_name);
// A command line that cannot be used: the usage line as usage prints it,
// then "Try 'NAME --help'." on standard error (NAME the short name the
// usage line shows), then status 2.
[[noreturn]] void usage_error(const char *prog_name);

// file: the file-spec walker and its helpers. The result is the number of
// failures the walk reported on standard error: in read-only mode one for
// each matched file that could not be opened ("Can't open NAME.") or read
// whole, as the stream's error indicator tells after the callback ("Can't
// read NAME."); in rewrite mode one for each message about a file left as
// it was; in both, one for each directory whose listing an error cut short
// ("Can't read directory NAME.", the files listed before the error still
// handed over). 0 when every match was handled whole. A pattern that
// matches nothing or cannot be resolved is reported but no failure.
//
// In read-only mode the files are opened and read ahead of the callback,
// on worker threads of the host layer where it has them, and handed over in
// the walk's order; the callback, the progress lines and every message come
// from the walking thread, in the order of a walk that reads one file after
// another. `prepare`, when given, is run there on each file's first text
// (see dos::text_prep): the callback then reads that first through
// dos::fread_prepared.
//
// `exact`, when given, marks the names taken as they stand (exact[i]
// nonzero): a host path, with no wildcard, drive or case folding, hidden
// names included, of any length the host allows. Each is one file, handed
// over by its last component in its turn like a match; one that cannot be
// opened or read whole is a failure ("Can't open NAME." or "Can't read
// NAME.", NAME as given). Rewrite mode takes none ("Can't rewrite NAME.").
// A pattern too long to use ("Pattern too long NAME.") is a failure too.
//
// `note`, when given, hears in read-only mode of every file handed to the
// callback, just before it is, and of every directory a search with a
// wildcard ran in, or one that matched nothing: with the file's name from
// the current directory (or absolute), or with null for the current
// directory itself. For a build's dependency list.
typedef size_t (*FILEPREP)(char *text, size_t len, int *note);
typedef void (*FILENOTE)(const char *name);
int FileRecurse(int count, char **FileNames, const char *Text, FILEFUNC routine, BOOL backup,
                FILEPREP prepare = nullptr, const char *exact = nullptr, FILENOTE note = nullptr);
void ParseDir(char *spec, int *drive, char **dir, char **file);
BOOL SetDrive(int drive);
BOOL SetDir(const char *dir);
char *FirstFile(const char *spec);
char *NextFile(void);
// The backup name of a bare file name, in a buffer the next call reuses:
// the extension becomes "~" and its first two characters, a name without a
// dot gains ".~". Null when the name is longer than any the search reports.
char *NewName(const char *spec);

#endif
