// The file-spec walker: resolves each pattern's drive and directory, runs a
// directory search there and hands every match, opened, to a callback; then
// returns to the drive and directory it started from.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "dos.h"
#include "toollib.h"

namespace {

int oldDrive;
std::string oldcwd;  // any host path: the walk must always find its way back
dos::ffblk fileBlock;

BOOL is_sep(char c) { return c == '\\' || c == '/'; }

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
            if (is_sep(*p)) last = p;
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
    if (dir == nullptr) dir = oldcwd.c_str();
    if (*dir == '\0') dir = "\\";  // an empty directory part is the root
    return dos::chdir(dir) == 0;
}

char *FirstFile(const char *spec) {
    return dos::findfirst(spec, &fileBlock, 0) == 0 ? fileBlock.ff_name : nullptr;
}

char *NextFile(void) { return dos::findnext(&fileBlock) == 0 ? fileBlock.ff_name : nullptr; }

int FileRecurse(int count, char **FileNames, const char *Text, FILEFUNC routine, BOOL backup) {
    (void)backup;
    char buffer[256];
    oldDrive = dos::getdisk();
    for (int i = 0; i < count; ++i) {
        if (strlen(FileNames[i]) >= sizeof buffer) {
            fprintf(stderr, "Pattern too long %s.\n", FileNames[i]);
            continue;
        }
        strcpy(buffer, FileNames[i]);
        int drive;
        char *dir, *file;
        ParseDir(buffer, &drive, &dir, &file);
        if (!SetDrive(drive)) {
            fprintf(stderr, "Can't change to drive %c:", 'A' + drive);
            continue;
        }
        dos::getcwd(oldcwd);
        if (!SetDir(dir)) {
            fprintf(stderr, "Can't change to directory %s", dir);
        } else if (char *fileName = FirstFile(file); fileName == nullptr) {
            fprintf(stderr, "No Such Files %s.\n", FileNames[i]);
        } else {
            for (; fileName != nullptr; fileName = NextFile()) {
                printf("%s %s\n", Text, fileName);
                FILE *inf = dos::fopen(fileName, "r");
                if (inf == nullptr) {
                    fprintf(stderr, "Can't open %s.\n", fileName);
                    continue;
                }
                routine(inf, nullptr, fileName);
                fclose(inf);
            }
        }
        SetDir(nullptr);
        SetDrive(-1);
    }
    return 0;
}

char *NewName(const char *spec) {
    (void)spec;
    return nullptr;  // in-place rewrite mode: not built yet
}
