// DOS directory search on a POSIX host: wildcards matched without regard to
// ASCII case, regular files only unless asked otherwise, no dot-files, and
// the matches in byte order from a listing taken when the search starts
// (or kept from an earlier search while the directory is unchanged), of the
// current directory or of one reached by a handle.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <utility>
#include <vector>

#include "dos.h"
#include "dosform.h"
#include "layer.h"
#include "listing.h"
#include "posix.h"

namespace dos {

struct search_state {
    std::shared_ptr<const listing> names;  // as it was when the search started
    // The matches, decided when the search starts: each one's offset in the
    // listing, times two, plus one for a directory. Four bytes a match,
    // since a search of a large directory may match every name in it.
    std::vector<uint32_t> found;
    std::vector<match_details> more;  // each match's details, when asked for more than names
    size_t next = 0;
};

void search_state_deleter::operator()(search_state *s) const { delete s; }

bool next_match(search_state &s, const char *&name, match_details &details) {
    if (s.next >= s.found.size()) return false;
    size_t i = s.next++;
    name = s.names->name(s.found[i] >> 1);
    details = match_details();
    if (!s.more.empty())
        details = s.more[i];
    else if (s.found[i] & 1)
        details.attrib = FA_DIREC;
    return true;
}

int search_error(const search_state &s) { return s.names != nullptr ? s.names->error : 0; }

size_t matches_left(const search_state &s) { return s.found.size() - s.next; }

namespace {

// The search of findfirst in the directory `dir` (AT_FDCWD: the current one).
int search(int dir, const char *spec, ffblk *block, int attrib) {
    block->ff_reserved.reset();
    errno = ENOENT;  // what every failure before a listing is read tells
    if (int drive; drive_prefix(spec, drive) && drive != getdisk()) return -1;
    if (strpbrk(spec, "/\\") != nullptr) return -1;  // names never hold a separator

    std::shared_ptr<listing> names = list_dir(dir, asker::search);
    bool direct = names == nullptr;
    if (direct) {
        // A directory that can be searched but not read: a name without
        // wildcards can still be looked up, in the spelling given. Any
        // other failure (no descriptor left, an I/O error) tells nothing of
        // what it holds, and errno says so to the caller.
        if (errno != EACCES) return -1;
        if (strpbrk(spec, "*?") != nullptr || spec[0] == '\0') {
            errno = ENOENT;
            return -1;
        }
        names = std::make_shared<listing>();
        names->pool.push_back(static_cast<char>(DT_UNKNOWN));
        names->pool.append(spec, strlen(spec) + 1);
        names->names.push_back(1);
    }
    std::unique_ptr<search_state, search_state_deleter> s(new search_state);
    auto consider = [&](uint32_t at) {
        const char *name = names->name(at);
        if (name[0] == '.' && !(attrib & FA_HIDDEN)) return;
        unsigned char type = names->type(at);
        if ((attrib & FA_NAMES) && type != DT_LNK && type != DT_UNKNOWN) {
            // The listing's type is the file's own, and no link's: a stat
            // per name, a system call for every file of a run, is needed
            // only for links and where the host gives no type.
            if (type == DT_REG || (type == DT_DIR && (attrib & FA_DIREC))) s->found.push_back(at * 2 + (type == DT_DIR));
            return;
        }
        struct stat st;
        if (fstatat(dir, name, &st, 0) != 0) {
            // A dangling link, a loop, a name gone since the listing: nothing
            // there to read. What cannot be looked at otherwise (a link into
            // a directory the user may not search, an I/O error) matched all
            // the same, and the caller's open then says why it cannot be read.
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return;
            s->found.push_back(at * 2);
            if (!(attrib & FA_NAMES)) s->more.push_back(match_details());
            return;
        }
        bool is_dir = S_ISDIR(st.st_mode);
        if (!S_ISREG(st.st_mode) && !(is_dir && (attrib & FA_DIREC))) return;
        s->found.push_back(at * 2 + is_dir);
        if (attrib & FA_NAMES) return;
        match_details d;
        d.size = static_cast<long long>(st.st_size);
        d.attrib = static_cast<char>((is_dir ? FA_DIREC : FA_ARCH) | (st.st_mode & S_IWUSR ? 0 : FA_RDONLY) |
                                     (name[0] == '.' ? FA_HIDDEN : 0));
        struct tm tm;
        pack_time(localtime_r(&st.st_mtime, &tm), &d.time, &d.date);
        s->more.push_back(d);
    };
    if (direct) {
        consider(names->names[0]);
    } else if (strpbrk(spec, "*?") == nullptr) {
        // No wildcard: only the spellings of that one name can match.
        for (auto [at, end] = names->equal_folded(spec); at != end; ++at) consider(*at);
    } else {
        for (uint32_t at : names->names)
            if (wildmatch(spec, names->name(at))) consider(at);
    }
    // Only the matches are put in byte order: a pattern that picks a few
    // names out of a large directory sorts those alone.
    const listing &l = *names;
    auto before = [&l](uint32_t a, uint32_t b) { return strcmp(l.name(a >> 1), l.name(b >> 1)) < 0; };
    if (s->more.empty()) {
        std::sort(s->found.begin(), s->found.end(), before);
    } else {
        std::vector<std::pair<uint32_t, match_details>> both;
        both.reserve(s->found.size());
        for (size_t i = 0; i < s->found.size(); ++i) both.emplace_back(s->found[i], s->more[i]);
        std::sort(both.begin(), both.end(), [&](const auto &a, const auto &b) { return before(a.first, b.first); });
        for (size_t i = 0; i < both.size(); ++i) std::tie(s->found[i], s->more[i]) = both[i];
    }
    s->names = std::move(names);
    block->ff_reserved = std::move(s);
    return take(block);
}

}  // namespace

int findfirst(const char *spec, ffblk *block, int attrib) { return search(AT_FDCWD, spec, block, attrib); }

int findfirst(const dir_handle &dir, const char *spec, ffblk *block, int attrib) {
    return search(dir ? posix::dir_fd(dir) : AT_FDCWD, spec, block, attrib);
}

}  // namespace dos
