// The file-spec walker: resolves each pattern's drive and directory, runs a
// directory search there and hands every match, opened, to a callback; then
// returns to the drive and directory it started from.
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "ahead.h"
#include "dos.h"
#include "toollib.h"

namespace {

int oldDrive;
std::string oldcwd;  // the way back by name, where no handle could be had; any host path
// The way back to oldcwd. A handle, not the name: the directory may be
// renamed or removed while the walk runs, or its name may hold a '\\'.
dos::dir_handle away;            // oldcwd of a pattern on another drive
const dos::dir_handle *way_back;  // one of the two
dos::ffblk fileBlock;

// The longest name the search can report, a dot and tilde it may gain, and
// the terminator.
char namebuf[sizeof(dos::ffblk::ff_name) + 2];

// Where every rewrite parks the new contents for a moment.
const char TEMP_NAME[] = "ztbpjklx.xuz";

// The names one rewrite walk has written, per directory (known by what it
// is, not by a path that may change), so that it never empties what it made
// itself: true for a backup, false for a rewritten file.
typedef std::map<std::pair<dos::file_id, std::string>, bool> Written;

// The failures of the current walk: reports about matched files that it
// could not handle whole, and directories it could not list whole. Pattern
// troubles are not among them.
int failures;

// Reports a failure on standard error and counts it.
__attribute__((format(printf, 1, 2))) void failed(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    ++failures;
}

void rename_failed(const char *from, const char *to) {
    failed("Can't rename %s to %s.\n", printable(from), printable(to));
}

// The progress line of one file, "Text name": in pieces, since printf's
// formatting took more instructions than the scan of a small file.
void progress(const char *Text, const char *fileName) {
    if (silent) return;
    fputs(Text, stdout);
    putchar(' ');
    fputs(printable(fileName), stdout);
    putchar('\n');
}

// One file of the in-place rewrite mode. The new contents go into a file of
// the walk's own under the temporary name, which only its owner may read
// until they are complete; then the file's name and the temporary name
// exchange their files in one step, and the old contents take the backup
// name, only then replacing an older backup. Whatever fails, every name
// keeps the bytes it had, unless an undo fails too.
void Rewrite(char *fileName, const char *Text, FILEFUNC routine, Written &written, const dos::file_id &here) {
    char *newName = NewName(fileName);
    if (newName == nullptr) {
        failed("Name too long %s.\n", printable(fileName));
        return;
    }
    if (!silent) printf("%s %s to %s\n", Text, printable(fileName), printable(newName));

    auto mine = written.find({here, fileName});
    if (mine != written.end() && mine->second) {
        failed("Can't rewrite backup %s.\n", printable(fileName));
        return;
    }
    // The backup name must not be the file itself (its own backup name, or
    // a link to it) nor anything this walk wrote there already, and it
    // must be a name a file can take: free, or a file or a link, whose
    // place the old contents take (never what a link points at).
    if (strcmp(newName, fileName) == 0 || written.count({here, newName}) || dos::samefile(fileName, newName) ||
        !dos::replaceable(newName)) {
        failed("Can't back up %s to %s.\n", printable(fileName), printable(newName));
        return;
    }

    FILE *inf = dos::fopen(fileName, "r");
    if (inf == nullptr) {
        failed("Can't open %s.\n", printable(fileName));
        return;
    }
    // The exchange needs the temporary name; one left by a run that was
    // killed is not this walk's to remove.
    FILE *outf = dos::fopen(TEMP_NAME, "wx");
    if (outf == nullptr) {
        fclose(inf);
        if (dos::taken(TEMP_NAME))
            rename_failed(newName, TEMP_NAME);
        else
            failed("Can't open %s.\n", TEMP_NAME);
        return;
    }
    written[{here, newName}] = true;
    written[{here, fileName}] = false;
    routine(inf, outf, fileName);
    bool read = !ferror(inf);
    bool wrote = !ferror(outf);
    // The mode goes through the streams: a name may have been replaced.
    bool moded = read && wrote && dos::copymode(inf, outf) == 0;
    dos::file_id made, source, now;
    bool known = dos::identify(outf, &made) && dos::identify(inf, &source);
    if (fclose(outf) != 0) wrote = false;
    fclose(inf);
    // The new contents go with the temporary name, while it holds them.
    auto drop = [&] {
        if (!known || (dos::identify(TEMP_NAME, &now) && now == made)) dos::clearname(TEMP_NAME);
    };
    // New contents made from part of the file would replace the whole.
    if (!read || !wrote || !moded) {
        if (!read)
            failed("Can't read %s.\n", printable(fileName));
        else if (!wrote)
            failed("Can't write %s.\n", TEMP_NAME);
        else
            failed("Can't set the mode of %s.\n", TEMP_NAME);
        drop();
        return;
    }
    // The exchange is certain only while both names still hold what this
    // walk read and wrote.
    if (known && (!dos::identify(TEMP_NAME, &now) || !(now == made) || !dos::identify(fileName, &now) ||
                  !(now == source))) {
        rename_failed(TEMP_NAME, fileName);
        drop();
        return;
    }

    // A signal between the exchange and the backup's rename would leave
    // the old contents under the temporary name.
    dos::signal_hold hold;
    if (dos::exchange(TEMP_NAME, fileName) != 0) {
        rename_failed(TEMP_NAME, fileName);
        drop();
        return;
    }
    if (dos::replace(TEMP_NAME, newName) != 0) {
        rename_failed(TEMP_NAME, newName);
        if (dos::exchange(TEMP_NAME, fileName) != 0) {
            rename_failed(TEMP_NAME, fileName);
            return;
        }
        drop();
    }
}

// The directory a search ran in, as the user named it: the pattern's
// directory part as "Can't change to directory" shows it, the root for an
// empty one, and the current directory for none.
void unlisted(const char *dir) {
    std::string here;
    if (dir == nullptr && !dos::getcwd(here)) here = ".";
    failed("Can't read directory %s.\n", printable(dir == nullptr ? here.c_str() : *dir ? dir : "\\"));
}

// A state the walk can never be in: what it read cannot be trusted, and
// the run ends, never as if every file had been read.
[[noreturn]] void broken(const char *what) { fatal("Internal error: %s.\n", what); }

}  // namespace

void ParseDir(char *spec, int *drive, char **dir, char **file) {
    *drive = -1;
    *dir = nullptr;
    *file = nullptr;
    while (*spec == ' ') ++spec;
    for (char *p = spec; *p; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    char *start = nullptr;
    if (*spec != '\0') {
        start = spec;
        if (spec[1] == ':') {
            *drive = spec[0] - 'A';
            start = spec + 2;
        }
    }
    char *last = nullptr;
    if (start)
        for (char *p = start; *p; ++p)
            if (dos::is_sep(*p)) last = p;
    if (last) {
        *last = '\0';
        *dir = start;
        *file = last + 1;
    } else {
        *file = spec;
    }
}

BOOL SetDrive(int drive) {
    int want = drive == -1 ? oldDrive : drive;
    dos::setdisk(want);
    return dos::getdisk() == want;
}

BOOL SetDir(const char *dir) {
    if (dir == nullptr) {
        if (way_back != nullptr && *way_back) return dos::restorecwd(*way_back) == 0;
        // No handle could be had: the name is all there is, and no name is
        // never the root.
        if (oldcwd.empty()) return 0;
        dir = oldcwd.c_str();
    }
    if (*dir == '\0') dir = "\\";  // an empty directory part is the root
    return dos::chdir(dir) == 0;
}

// Both leave errno ENOENT, or 0, after the last match, and another value
// when an error cut the directory's listing short.
char *FirstFile(const char *spec) {
    // The walk reads nothing of a match but its name.
    errno = 0;
    return dos::findfirst(spec, &fileBlock, dos::FA_NAMES) == 0 ? fileBlock.ff_name : nullptr;
}

char *NextFile(void) {
    errno = 0;
    return dos::findnext(&fileBlock) == 0 ? fileBlock.ff_name : nullptr;
}

namespace {

struct walk {
    char **names = nullptr;
    const char *text = nullptr;
    FILEFUNC routine = nullptr;
    BOOL backup = 0;
    FILENOTE note = nullptr;
    std::shared_ptr<const dos::dir_handle> home;
    // Away from the start directory, in the directory of a plan made
    // current: which one, while its handle lasts (the read-ahead may give
    // it back when descriptors run short).
    bool entered = false;
    std::weak_ptr<const dos::dir_handle> entered_dir;
    ahead_handle ahead;
};

// A search whose directory the caller hears of: one with a wildcard, whose
// matches a file added or removed there changes, or one that matched
// nothing, which such a file may yet match.
void note_search(const walk &w, const plan &p, bool matched) {
    if (w.note == nullptr || p.exact) return;
    const char *name = w.names[p.pattern];
    for (const char *c = name; *c; ++c)
        if (dos::is_sep(*c) || (*c == ':' && c == name + 1)) name = c + 1;
    if (!matched || strpbrk(name, "*?") != nullptr) w.note(nullptr);
}

// An open of the walk's own that found no descriptor free is tried again
// once what is held ahead is given back.
bool again(const walk &w) { return (errno == EMFILE || errno == ENFILE) && ahead_make_room(*w.ahead); }

char *first_file(const walk &w, const char *spec) {
    char *name = FirstFile(spec);
    if (name == nullptr && again(w)) name = FirstFile(spec);
    return name;
}

// Hands a source the walk opened (null: it could not be) to the callback as
// `name`; `shown` names it in messages, `noted` to the caller's note.
void hand_over(walk &w, FILE *inf, char *name, const char *shown, const char *noted) {
    if (inf == nullptr) {
        failed("Can't open %s.\n", printable(shown));
        return;
    }
    if (w.note != nullptr) w.note(noted);
    w.routine(inf, nullptr, name);
    if (ferror(inf)) failed("Can't read %s.\n", printable(shown));
    fclose(inf);
}

// The files of a plan that the reader has or will have, each taken in turn.
void read_files(walk &w, plan &p) {
    FILE *inf;
    for (char *name; ahead_next(*w.ahead, p, &inf, &name);) {
        progress(w.text, name);
        // A name taken as it stands is reported as it was given.
        hand_over(w, inf, name, p.exact ? w.names[p.pattern] : name, name);
    }
}

void leave(walk &w, const plan &p);

// What a pattern resolved ahead gave instead of files.
void say(walk &w, const plan &p) {
    const char *pattern = w.names[p.pattern];
    switch (p.message) {
    // A source it names would be missing from the header.
    case plan::too_long: failed("Pattern too long %s.\n", printable(pattern)); break;
    case plan::no_dir: fprintf(stderr, "Can't change to directory %s\n", printable(p.dir)); break;
    case plan::no_files:
        // Heard of from where it was searched, as the walk by name has it.
        if (w.note != nullptr && p.where && (p.where == p.base || dos::restorecwd(*p.where) == 0)) {
            note_search(w, p, false);
            if (p.where != p.base) leave(w, p);
        }
        fprintf(stderr, "No Such Files %s.\n", printable(pattern));
        break;
    case plan::unlisted: unlisted(p.dir); break;
    }
}

// A name taken as it stands that no handle could be had for: opened by the
// whole name from the start directory, where the walk is between plans.
void walk_exact(walk &w, plan &p) {
    char *name = w.names[p.pattern];
    // The rewrite mode works in the file's directory, by its bare name.
    if (w.backup) {
        failed("Can't rewrite %s.\n", printable(name));
        return;
    }
    char *base = const_cast<char *>(dos::last_component(name));
    progress(w.text, base);
    FILE *inf = dos::fopen_typed(name);
    if (inf == nullptr && again(w)) inf = dos::fopen_typed(name);
    hand_over(w, inf, base, name, name);
}

// A pattern resolved when the walk reaches it.
void walk_by_name(walk &w, plan &p, Written &written) {
    if (p.exact) {
        walk_exact(w, p);
        return;
    }
    char buffer[sizeof p.buffer];
    const char *pattern = w.names[p.pattern];
    if (strlen(pattern) >= sizeof buffer) {
        failed("Pattern too long %s.\n", printable(pattern));
        return;
    }
    strcpy(buffer, pattern);
    int drive;
    char *dir, *file;
    ParseDir(buffer, &drive, &dir, &file);
    if (!SetDrive(drive)) {
        const char letter[] = {static_cast<char>('A' + drive), '\0'};
        fprintf(stderr, "Can't change to drive %s:\n", printable(letter));
        return;
    }
    // Every pattern on the start drive sets out from the start directory.
    if (dos::getdisk() == oldDrive) {
        way_back = w.home.get();
    } else {
        away = dos::opencwd();
        way_back = &away;
    }
    // The name is the way back only where no handle could be had: a
    // run that names thousands of files is spared a call per name.
    if (!*way_back && !dos::getcwd(oldcwd)) oldcwd.clear();
    // Lookups ignore case anyway; the names as typed are the spellings
    // to try first, and mostly the names as stored.
    char spelling[sizeof buffer];
    strcpy(spelling, pattern);
    const char *spelled = spelling + (file - buffer);
    if (dir != nullptr) spelling[file - buffer - 1] = '\0';  // where the directory part ends
    const char *typed = dir != nullptr ? spelling + (dir - buffer) : nullptr;
    // A name that begins with two separators is a share's, which the split
    // at the last one would cut down to the current drive's root (\\x.c,
    // \\*.c): its directory part keeps both, and the host says what they
    // name.
    char share[3] = "";
    if (drive == -1 && dir != nullptr && dos::is_sep(dir[0]) && dir[1] == '\0' && file == dir + 2) {
        share[0] = typed[0];
        share[1] = pattern[file - buffer - 1];
        typed = dir = share;
    }
    // Without a directory part the pattern is searched where the walk
    // already is, and entering it again would change nothing.
    // A directory looked up without regard to case is read for its names:
    // short of descriptors, that is tried again once what is held ahead
    // is given back.
    if (dir != nullptr && !SetDir(typed) && !(again(w) && SetDir(typed))) {
        fprintf(stderr, "Can't change to directory %s\n", printable(dir));
    } else if (char *fileName = first_file(w, spelled); fileName == nullptr) {
        if (cut_short()) {
            unlisted(dir);
        } else {
            if (!w.backup) note_search(w, p, false);
            fprintf(stderr, "No Such Files %s.\n", printable(pattern));
        }
    } else if (w.backup) {
        dos::file_id here;  // unknown: every directory counts as one, which only refuses more
        dos::identify(".", &here);
        for (; fileName != nullptr; fileName = NextFile()) Rewrite(fileName, w.text, w.routine, written, here);
        // The files listed before the error have been read.
        if (cut_short()) unlisted(dir);
    } else {
        // The files lie in the current directory while they are read.
        ahead_searched(p, fileBlock);
        note_search(w, p, true);
        read_files(w, p);
        if (p.cut != 0) unlisted(dir);
    }
    SetDir(nullptr);
    SetDrive(-1);
    away.reset();
    way_back = nullptr;
}

// Back to where the patterns set out from.
void leave(walk &w, const plan &p) {
    way_back = p.base.get();
    SetDir(nullptr);
    SetDrive(-1);
    way_back = nullptr;
    w.entered = false;
    w.entered_dir.reset();
}

// A pattern resolved ahead: its directory is made current while its files
// are read, as the walk by name makes it.
void walk_listed(walk &w, plan &p) {
    if (p.where != p.base && !(w.entered && w.entered_dir.lock() == p.where)) {
        SetDrive(p.drive);
        if (dos::restorecwd(*p.where) != 0) {
            // No longer to be entered: its files, read ahead, are let go.
            if (p.exact)
                failed("Can't open %s.\n", printable(w.names[p.pattern]));
            else
                fprintf(stderr, "Can't change to directory %s\n", printable(p.dir));
            ahead_drop(*w.ahead, p);
            leave(w, p);
            return;
        }
        w.entered = true;
        w.entered_dir = p.where;
    }
    p.entered = p.where != p.base;
    note_search(w, p, true);
    read_files(w, p);
    if (p.cut != 0) unlisted(p.dir);
    // The walk stays where the next pattern's files lie, if they lie here.
    const plan *following = ahead_following(*w.ahead);
    std::shared_ptr<const dos::dir_handle> here = w.entered_dir.lock();
    if (w.entered && (!here || following == nullptr || following->how != plan::listed || following->where != here))
        leave(w, p);
}

}  // namespace

namespace {

int walk_all(int count, char **FileNames, const char *Text, FILEFUNC routine, BOOL backup, FILEPREP prepare,
             const char *exact, FILENOTE note) {
    Written written;
    walk w;
    w.names = FileNames;
    w.text = Text;
    w.routine = routine;
    w.backup = backup;
    w.note = backup ? nullptr : note;
    w.home = std::make_shared<const dos::dir_handle>(dos::opencwd());
    // Read-only walks read ahead; the rewrite mode reads each file as it
    // rewrites it.
    w.ahead = start_ahead(count, FileNames, exact, oldDrive, w.home, !backup, prepare);
    for (int i = 0; i < count; ++i) {
        plan &p = ahead_front(*w.ahead);
        switch (p.how) {
        case plan::message_only: say(w, p); break;
        case plan::by_name: walk_by_name(w, p, written); break;
        case plan::listed: walk_listed(w, p); break;
        }
        ahead_done(*w.ahead);
    }
    if (!ahead_all_done(*w.ahead)) broken("the walk ended with patterns it did not walk");
    return failures;
}

}  // namespace

int FileRecurse(int count, char **FileNames, const char *Text, FILEFUNC routine, BOOL backup, FILEPREP prepare,
                const char *exact, FILENOTE note) {
    dos::init_console();
    failures = 0;
    oldDrive = dos::getdisk();
    std::string what;
    try {
        return walk_all(count, FileNames, Text, routine, backup, prepare, exact, note);
    } catch (const dos::broken_invariant &e) {
        what = e.what();  // the threads are gone by now, the reader's and the lister's
    }
    broken(what.c_str());
}

char *NewName(const char *spec) {
    size_t len = strlen(spec);
    if (len + 3 > sizeof namebuf) return nullptr;
    memcpy(namebuf, spec, len + 1);
    char *dot = strrchr(namebuf, '.');
    if (dot == nullptr) {
        strcpy(namebuf + len, ".~");
        return namebuf;
    }
    char *ext = dot + 1;
    char first = ext[0], second = first ? ext[1] : '\0';
    char *p = ext;
    *p++ = '~';
    if (first) *p++ = first;
    if (second) *p++ = second;
    *p = '\0';
    return namebuf;
}
