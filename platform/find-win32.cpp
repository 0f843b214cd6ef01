// DOS directory search on Win32. The system's own search has its own order
// and matches short names too (*.htm finds page.html), so it only lists
// the directory, on "*"; the DOS matcher and byte order do the rest, as on
// every host.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dos.h"
#include "dosform.h"
#include "win32.h"

namespace dos {

// One search's whole result, owned by the caller's ffblk through ff_reserved. findfirst lists the
// directory, filters and sorts it into found before returning anything, so later changes to the
// directory do not alter a running search. findfirst and findnext then both draw from it through
// take, which advances next by one entry a call.
struct search_state {
    struct entry {
        std::string name;
        char attrib;
        unsigned short time, date;
        long long size;
    };
    std::vector<entry> found;
    size_t next = 0;
};

void search_state_deleter::operator()(search_state *s) const { delete s; }

namespace {

// Equal only when both strings end together: if a is a prefix of b, the last comparison sets a
// terminator against a letter and fails.
bool same_folded(const char *a, const char *b) {
    for (; *a && fold(*a) == fold(*b); ++a, ++b) {
    }
    return fold(*a) == fold(*b);
}

void pack_file_time(const FILETIME &ft, unsigned short *dos_time, unsigned short *dos_date) {
    // 100-nanosecond units since 1601, to seconds since 1970.
    int64_t ticks = static_cast<int64_t>(static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
    // A tick count of 116444736010000000 gives 1, one second into 1970.
    time_t t = static_cast<time_t>((ticks - 116444736000000000LL) / 10000000);
    struct tm tm;
    pack_time(localtime_s(&tm, &t) == 0 ? &tm : nullptr, dos_time, dos_date);
}

// What a symbolic link or junction names; false when it names nothing.
bool follow(const std::wstring &host, WIN32_FIND_DATAW &data) {
    // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so the system goes through the link to its
    // target. FILE_FLAG_BACKUP_SEMANTICS is what lets a directory be opened.
    HANDLE h = CreateFileW(host.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok) return false;
    // cFileName is left alone: the entry keeps the link's name but shows the target's attributes,
    // time and size.
    data.dwFileAttributes = info.dwFileAttributes;
    data.ftLastWriteTime = info.ftLastWriteTime;
    data.nFileSizeHigh = info.nFileSizeHigh;
    data.nFileSizeLow = info.nFileSizeLow;
    return true;
}

bool take(ffblk *block) {
    search_state *s = block->ff_reserved.get();
    if (s == nullptr || s->next >= s->found.size()) {
        // The list is freed as soon as it runs out; further findnext calls see a null state and
        // end here again.
        block->ff_reserved.reset();
        errno = ENOENT;
        return false;
    }
    const search_state::entry &e = s->found[s->next++];
    block->ff_attrib = e.attrib;
    block->ff_ftime = e.time;
    block->ff_fdate = e.date;
    block->ff_fsize = e.size;
    memcpy(block->ff_name, e.name.c_str(), e.name.size() + 1);
    return true;
}

}  // namespace

int findfirst(const char *spec, ffblk *block, int attrib) {
    // Dropped before any early return, so that a failed start cannot leave findnext walking the
    // previous search.
    block->ff_reserved.reset();
    int drive = getdisk();
    if (int d; drive_prefix(spec, d)) drive = d;
    if (strpbrk(spec, "/\\") != nullptr) return -1;  // names never hold a separator
    if (drive < 0 || drive >= 26 || win32::drive_dir(drive).empty()) return -1;

    std::wstring dir;
    if (!win32::host_name(win32::drive_dir(drive), dir)) return -1;  // the directory of that drive, whichever is current
    if (dir.back() != L'\\') dir += L'\\';
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileExW((dir + L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) return -1;

    std::unique_ptr<search_state, search_state_deleter> s(new search_state);
    bool wild = strpbrk(spec, "*?") != nullptr;
    do {
        std::string name;
        // In this do-while, continue goes to the FindNextFileW condition, so a skipped name still
        // moves the listing on.
        if (!win32::narrow(data.cFileName, name)) continue;
        // The limit counts UTF-8 bytes: 255 and the terminator just fill ff_name, which take
        // copies into without a check.
        if (name == "." || name == ".." || name.size() >= sizeof block->ff_name) continue;
        if (wild ? !wildmatch(spec, name.c_str()) : !same_folded(spec, name.c_str())) continue;
        // Done after the name test, so only matching links are opened, and before the attributes
        // are read, so a link to a directory is filtered as a directory.
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !follow(dir + data.cFileName, data))
            continue;  // a link to nothing
        DWORD a = data.dwFileAttributes;
        bool is_dir = a & FILE_ATTRIBUTE_DIRECTORY, hidden = (a & FILE_ATTRIBUTE_HIDDEN) || name[0] == '.';
        // The search attribute only widens the result: with 0, a read-only file is still returned,
        // while ".profile" is not.
        if ((is_dir && !(attrib & FA_DIREC)) || (hidden && !(attrib & FA_HIDDEN)) ||
            ((a & FILE_ATTRIBUTE_SYSTEM) && !(attrib & FA_SYSTEM)) || (a & FILE_ATTRIBUTE_DEVICE))
            continue;
        // Widened before the shift, which would otherwise lose the high half: high 1 and low 0
        // make 4294967296.
        search_state::entry e{std::move(name), 0, 0, 0,
                              static_cast<long long>(static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow)};
        e.attrib = static_cast<char>((is_dir ? FA_DIREC : 0) | (a & FILE_ATTRIBUTE_READONLY ? FA_RDONLY : 0) |
                                     (hidden ? FA_HIDDEN : 0) | (a & FILE_ATTRIBUTE_SYSTEM ? FA_SYSTEM : 0) |
                                     (a & FILE_ATTRIBUTE_ARCHIVE ? FA_ARCH : 0));
        pack_file_time(data.ftLastWriteTime, &e.time, &e.date);
        s->found.push_back(std::move(e));
    } while (FindNextFileW(h, &data));
    FindClose(h);
    // Byte order puts "B" before "a".
    std::sort(s->found.begin(), s->found.end(),
              [](const search_state::entry &a, const search_state::entry &b) { return a.name < b.name; });
    block->ff_reserved = std::move(s);
    return take(block) ? 0 : -1;
}

int findnext(ffblk *block) { return take(block) ? 0 : -1; }

}  // namespace dos
