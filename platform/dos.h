// The host layer: the DOS drive, directory, search and text-stream services
// the tool library is written against, in namespace dos so they never clash
// with the host's own getcwd, chdir and rename.
#ifndef PROTOSIFT_DOS_H
#define PROTOSIFT_DOS_H

#include <cstdio>
#include <memory>
#include <string>

namespace dos {

// Attribute bits of ffblk::ff_attrib and of the search attribute.
enum : unsigned char {
    FA_RDONLY = 0x01,
    FA_HIDDEN = 0x02,
    FA_SYSTEM = 0x04,
    FA_DIREC = 0x10,
    FA_ARCH = 0x20,
};

// Drives are numbered from 0 (A). The host has one drive, C:, rooted at /.
int getdisk();
void setdisk(int drive);  // any drive but 2 leaves the current one as it is

// The current directory in DOS form: "C:\" for the root, "C:\home\me" below
// it. Any length. False only when the host cannot tell.
bool getcwd(std::string &out);

// Accepts the form getcwd gives, relative paths, and either separator; a
// leading separator starts at the root; an optional "C:" prefix. Each
// component is found without regard to ASCII case, the exact spelling
// first. 0 on success; on failure non-zero and the directory is unchanged.
int chdir(const char *path);

// Moves a file to a free name; never replaces an existing one, as on DOS.
// 0 on success, non-zero on failure.
int rename(const char *from, const char *to);

// Gives `to` the permission bits of `from`, so that a file rewritten under a
// new name keeps what DOS had no notion of. 0 on success, non-zero on failure.
int copymode(const char *from, const char *to);

// True when both names exist and are one file (a link to the other).
bool samefile(const char *a, const char *b);

// True when the host path names something that exists, taken exactly as
// given (no DOS form, no case folding).
bool exists(const char *path);

struct search_state;
struct search_state_deleter { void operator()(search_state *s) const; };

// The directory-search record. The name buffer holds any host name.
struct ffblk {
    std::unique_ptr<search_state, search_state_deleter> ff_reserved;
    char ff_attrib = 0;
    unsigned short ff_ftime = 0;  // DOS-packed: hours<<11 | minutes<<5 | seconds/2
    unsigned short ff_fdate = 0;  // DOS-packed: (year-1980)<<9 | month<<5 | day
    long ff_fsize = 0;
    char ff_name[256] = {};
};

// Searches the current directory ("C:" prefix allowed) for names matching
// `spec`: '*' any run, '?' one character, the rest ignoring ASCII case, and
// "P.*" also matches a dotless name that P matches. Attribute 0 gives
// regular files (and symlinks to them) only; FA_DIREC adds directories,
// FA_HIDDEN adds names beginning with '.'. Matches come in byte order from a
// listing taken when the search starts. 0 on a match, non-zero otherwise.
int findfirst(const char *spec, ffblk *block, int attrib);
int findnext(ffblk *block);

// The wildcard rule of findfirst, on its own.
bool wildmatch(const char *pattern, const char *name);

// Text streams with DOS conventions: "\n" is written as CR LF; reading drops
// every CR and ends at the first Ctrl-Z. Modes "r", "w" and "a". Null on
// failure, with errno set.
FILE *fopen(const char *name, const char *mode);

// Console streams: stderr unbuffered, stdout unbuffered on a terminal and in
// 512-byte blocks otherwise. Call once before any output.
void init_console();

}  // namespace dos

#endif
