// DOS directory search on Win32. The system's own wildcards have their own
// order and match short names too (*.htm finds page.html), so a wildcard
// spec only has the directory listed, on "*", and the DOS matcher and byte
// order do the rest, as on every host, with case folded as the file system
// folds it. A spec without wildcards is looked up by the system, as any
// program's name is: in its case rule, by a short name as well. A listing
// that an error cuts short ends its matches with that error, as on POSIX.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "dos.h"
#include "dosform.h"
#include "layer.h"
#include "win32.h"

namespace dos {

struct search_state {
    struct entry {
        std::string name;
        match_details details;
    };
    std::vector<entry> found;
    size_t next = 0;
    int error = 0;  // what cut the listing short, 0 when it was read to its end
};

void search_state_deleter::operator()(search_state *s) const { delete s; }

namespace {

// Two code units that the file system takes for one letter: the upcase
// table of the system, which its names are compared by (ASCII at once).
bool same_letter(wchar_t a, wchar_t b) {
    if (a < 0x80 && b < 0x80) return fold(static_cast<char>(a)) == fold(static_cast<char>(b));
    return CompareStringOrdinal(&a, 1, &b, 1, TRUE) == CSTR_EQUAL;
}

// A name looked up on its own, as the system normalises it: what is left
// after its trailing dots and spaces (all of it where `literal`: a name in
// a "\\?\" directory is taken as written), or empty when nothing is (".",
// "..", "..."), or when it holds what no file name may (the system's own
// wildcards '<', '>' and '"' among them, which a lookup would expand).
std::string looked_up(const char *spec, bool literal) {
    std::string name = spec;
    while (!literal && !name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    for (unsigned char c : name)
        if (c < 0x20 || strchr("<>\":|", c) != nullptr) return {};
    return name;
}

void pack_file_time(const FILETIME &ft, unsigned short *dos_time, unsigned short *dos_date) {
    // 100-nanosecond units since 1601, to seconds since 1970.
    int64_t ticks = static_cast<int64_t>(static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
    time_t t = static_cast<time_t>((ticks - 116444736000000000LL) / 10000000);
    struct tm tm;
    pack_time(localtime_s(&tm, &t) == 0 ? &tm : nullptr, dos_time, dos_date);
}

// What a symbolic link or junction names; false when it names nothing.
bool follow(const std::wstring &host, WIN32_FIND_DATAW &data) {
    HANDLE h = CreateFileW(host.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok) return false;
    data.dwFileAttributes = info.dwFileAttributes;
    data.ftLastWriteTime = info.ftLastWriteTime;
    data.nFileSizeHigh = info.nFileSizeHigh;
    data.nFileSizeLow = info.nFileSizeLow;
    return true;
}

// The listing's first entry: the search handle, or none with errno saying
// why. Nothing there of that name (a direct lookup, an empty root) and a
// directory that may not be listed end the matches (ENOENT) as on POSIX;
// any other failure is the listing's own, and no memory ends the run.
HANDLE first_entry(const std::wstring &spec, WIN32_FIND_DATAW &data) {
    int err = injected("opendir");
    if (err == 0) err = injected("readdir");
    if (err != 0) {
        errno = err;
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = FindFirstFileExW(spec.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h != INVALID_HANDLE_VALUE) return h;
    DWORD e = GetLastError();
    if (e == ERROR_NOT_ENOUGH_MEMORY || e == ERROR_OUTOFMEMORY) throw std::bad_alloc();
    err = win32::last_errno();
    errno = e == ERROR_NO_MORE_FILES || err == ENOENT || err == EACCES ? ENOENT : err;
    return INVALID_HANDLE_VALUE;
}

// The listing's next entry; false at its end, and false with `error` set
// where an error, not the end, stopped it.
bool next_entry(HANDLE h, WIN32_FIND_DATAW &data, int &error) {
    if (int err = injected("readdir")) {
        error = err;
        return false;
    }
    if (FindNextFileW(h, &data)) return true;
    if (GetLastError() != ERROR_NO_MORE_FILES) {
        error = win32::last_errno();
        if (error == ENOENT) error = EIO;  // cut short all the same
    }
    return false;
}

}  // namespace

bool next_match(search_state &s, const char *&name, match_details &details) {
    if (s.next >= s.found.size()) return false;
    const search_state::entry &e = s.found[s.next++];
    name = e.name.c_str();
    details = e.details;
    return true;
}

int search_error(const search_state &s) { return s.error; }

size_t matches_left(const search_state &s) { return s.found.size() - s.next; }

namespace {

// The search of findfirst, in the current directory of the pattern's drive.
int search(const char *spec, ffblk *block, int attrib) {
    block->ff_reserved.reset();
    errno = ENOENT;  // what every failure before a listing is read tells
    int drive = getdisk();
    if (int d; drive_prefix(spec, d)) drive = d;
    if (strpbrk(spec, "/\\") != nullptr) return -1;  // names never hold a separator
    if (drive < 0 || drive >= 26 || win32::drive_dir(drive).empty()) return -1;

    std::wstring dir, wide_spec;
    bool wild = strpbrk(spec, "*?") != nullptr;
    // The directory of that drive, whichever is current, and the pattern
    // as the system takes it: in a "\\?\" directory, as written.
    const std::string &base = win32::drive_dir(drive);
    bool literal = base.compare(0, 4, "\\\\?\\") == 0;
    if (!win32::host_name(base, dir) || !win32::widen(wild ? spec : looked_up(spec, literal).c_str(), wide_spec) ||
        wide_spec.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (dir.back() != L'\\') dir += L'\\';
    WIN32_FIND_DATAW data;
    HANDLE h = first_entry(dir + (wild ? L"*" : wide_spec), data);
    if (h == INVALID_HANDLE_VALUE) return -1;

    std::unique_ptr<search_state, search_state_deleter> s(new search_state);
    do {
        const wchar_t *found = data.cFileName;
        if (wcscmp(found, L".") == 0 || wcscmp(found, L"..") == 0) continue;
        if (wild && !wildmatch(wide_spec.c_str(), found, same_letter)) continue;
        std::string name;
        if (!win32::narrow(found, name)) continue;  // not UTF-16 that UTF-8 can hold: no name to open it by
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !follow(dir + found, data))
            continue;  // a link to nothing
        DWORD a = data.dwFileAttributes;
        bool is_dir = a & FILE_ATTRIBUTE_DIRECTORY, hidden = (a & FILE_ATTRIBUTE_HIDDEN) || name[0] == '.';
        if ((is_dir && !(attrib & FA_DIREC)) || (hidden && !(attrib & FA_HIDDEN)) ||
            ((a & FILE_ATTRIBUTE_SYSTEM) && !(attrib & FA_SYSTEM)) || (a & FILE_ATTRIBUTE_DEVICE))
            continue;
        search_state::entry e{std::move(name), {}};
        match_details &d = e.details;
        d.size = static_cast<long long>(static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow);
        d.attrib = static_cast<char>((is_dir ? FA_DIREC : 0) | (a & FILE_ATTRIBUTE_READONLY ? FA_RDONLY : 0) |
                                     (hidden ? FA_HIDDEN : 0) | (a & FILE_ATTRIBUTE_SYSTEM ? FA_SYSTEM : 0) |
                                     (a & FILE_ATTRIBUTE_ARCHIVE ? FA_ARCH : 0));
        pack_file_time(data.ftLastWriteTime, &d.time, &d.date);
        s->found.push_back(std::move(e));
    } while (wild && next_entry(h, data, s->error));
    FindClose(h);
    std::sort(s->found.begin(), s->found.end(),
              [](const search_state::entry &a, const search_state::entry &b) { return a.name < b.name; });
    block->ff_reserved = std::move(s);
    return take(block);
}

}  // namespace

int findfirst(const char *spec, ffblk *block, int attrib) { return search(spec, block, attrib); }

// The walk here never reads ahead, so nothing searches by a handle; a
// null one is the current directory, as on every host.
int findfirst(const dir_handle &dir, const char *spec, ffblk *block, int attrib) {
    if (!dir) return search(spec, block, attrib);
    block->ff_reserved.reset();
    errno = ENOSYS;
    return -1;
}

}  // namespace dos
