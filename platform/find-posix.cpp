// DOS directory search on a POSIX host: wildcards matched without regard to
// ASCII case, regular files only unless asked otherwise, no dot-files, and
// the matches in byte order from a listing taken when the search starts
// (or kept from an earlier search while the directory is unchanged).
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <tuple>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

#include "dos.h"
#include "dosform.h"
#include "listing.h"

namespace dos {

struct search_state {
    std::shared_ptr<listing> names;  // as it was when the search started
    std::string spec;                // the pattern; empty when it has no wildcard
    int attrib;
    const uint32_t *at, *end;        // the names still to look at, in byte order
};

void search_state_deleter::operator()(search_state *s) const { delete s; }

namespace {

// Fills the block from the name at `at` when it is one the search returns.
bool consider(const listing &names, uint32_t at, int attrib, ffblk *block) {
    const char *name = names.name(at);
    if (name[0] == '.' && !(attrib & FA_HIDDEN)) return false;
    unsigned char type = names.type(at);
    block->ff_ftime = block->ff_fdate = 0;
    block->ff_fsize = 0;
    if ((attrib & FA_NAMES) && type != DT_LNK && type != DT_UNKNOWN) {
        // The listing's type is the file's own, and no link's: a stat
        // per name (7-10 % of a run over many small files) is needed
        // only for links and where the host gives no type.
        if (type != DT_REG && !(type == DT_DIR && (attrib & FA_DIREC))) return false;
        block->ff_attrib = static_cast<char>(type == DT_DIR ? FA_DIREC : 0);
    } else {
        struct stat st;
        if (::stat(name, &st) != 0) return false;  // dangling symlinks and vanished names
        bool dir = S_ISDIR(st.st_mode);
        if (!S_ISREG(st.st_mode) && !(dir && (attrib & FA_DIREC))) return false;
        if (attrib & FA_NAMES) {
            block->ff_attrib = static_cast<char>(dir ? FA_DIREC : 0);
        } else {
            block->ff_attrib = static_cast<char>((dir ? FA_DIREC : FA_ARCH) | (st.st_mode & S_IWUSR ? 0 : FA_RDONLY) |
                                                 (name[0] == '.' ? FA_HIDDEN : 0));
            block->ff_fsize = static_cast<long long>(st.st_size);
            struct tm tm;
            pack_time(localtime_r(&st.st_mtime, &tm), &block->ff_ftime, &block->ff_fdate);
        }
    }
    memcpy(block->ff_name, name, strlen(name) + 1);
    return true;
}

// The next name of the search that matches, looked at only now: no list
// of the matches is kept, so a search of a large directory takes no more
// memory than its listing.
bool take(ffblk *block) {
    search_state *s = block->ff_reserved.get();
    while (s != nullptr && s->at < s->end) {
        uint32_t at = *s->at++;
        if ((s->spec.empty() || wildmatch(s->spec.c_str(), s->names->name(at))) &&
            consider(*s->names, at, s->attrib, block))
            return true;
    }
    block->ff_reserved.reset();
    errno = ENOENT;
    return false;
}

}  // namespace

int findfirst(const char *spec, ffblk *block, int attrib) {
    block->ff_reserved.reset();
    if (int drive; drive_prefix(spec, drive) && drive != getdisk()) return -1;
    if (strpbrk(spec, "/\\") != nullptr) return -1;  // names never hold a separator

    std::shared_ptr<listing> names = list_current_dir();
    bool wild = strpbrk(spec, "*?") != nullptr;
    std::unique_ptr<search_state, search_state_deleter> s(new search_state);
    if (names == nullptr) {
        // A directory that can be searched but not read: a name without
        // wildcards can still be looked up, in the spelling given.
        if (wild || spec[0] == '\0') return -1;
        names = std::make_shared<listing>();
        names->pool.push_back(static_cast<char>(DT_UNKNOWN));
        names->pool.append(spec, strlen(spec) + 1);
        names->bytes.push_back(1);
        s->at = names->bytes.data();
        s->end = s->at + 1;
    } else if (!wild) {
        // No wildcard: only the spellings of that one name can match.
        std::tie(s->at, s->end) = names->equal_folded(spec);
    } else {
        s->spec = spec;
        s->at = names->bytes.data();
        s->end = s->at + names->bytes.size();
    }
    s->attrib = attrib;
    s->names = std::move(names);
    block->ff_reserved = std::move(s);
    return take(block) ? 0 : -1;
}

int findnext(ffblk *block) { return take(block) ? 0 : -1; }

}  // namespace dos
