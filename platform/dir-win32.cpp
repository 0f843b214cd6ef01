// DOS drives and directories on Win32. The drives are the system's; the
// current directory of each is kept here, as DOS kept it, since the process
// has only one. Names are UTF-8 and reach the system as wide names.
#include <cerrno>
#include <cstring>
#include <vector>

#include "dos.h"
#include "dosform.h"
#include "win32.h"

namespace dos {
namespace win32 {
namespace {

struct drives {
    int current = -1;
    std::string dir[26];  // DOS form; empty until first asked for
};

bool is_sep(char c) { return c == '\\' || c == '/'; }

// "X:\..." from what the system reports, or empty for a name without a
// drive (a UNC share).
std::string dos_name(const wchar_t *host) {
    std::string name;
    if (!narrow(host, name)) return {};
    if (name.compare(0, 4, "\\\\?\\") == 0) name.erase(0, 4);
    if (name.size() < 2 || name[1] != ':' || fold(name[0]) < 'A' || fold(name[0]) > 'Z') return {};
    name[0] = fold(name[0]);
    while (name.size() > 3 && is_sep(name.back())) name.pop_back();
    if (name.size() == 2) name += '\\';
    for (char &c : name)
        if (c == '/') c = '\\';
    return name;
}

drives &state() {
    static drives d = [] {
        drives s;
        std::vector<wchar_t> buf(MAX_PATH);
        DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
        if (n >= buf.size()) {
            buf.resize(n + 1);
            n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
        }
        std::string cwd = n > 0 && n < buf.size() ? dos_name(buf.data()) : std::string();
        if (!cwd.empty()) {
            s.current = cwd[0] - 'A';
            s.dir[s.current] = cwd;
        }
        return s;
    }();
    return d;
}

bool drive_exists(int drive) { return drive >= 0 && drive < 26 && (GetLogicalDrives() >> drive & 1) != 0; }

// `rest` (either separator) joined to `base`, with "." and ".." resolved as
// DOS resolves them: ".." at the root stays there.
std::string join(const std::string &base, const char *rest) {
    std::string out = is_sep(rest[0]) ? base.substr(0, 3) : base;
    for (const char *p = rest; *p;) {
        while (is_sep(*p)) ++p;
        const char *end = p;
        while (*end && !is_sep(*end)) ++end;
        std::string part(p, end);
        p = end;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            size_t cut = out.find_last_of('\\');
            out.erase(cut < 3 ? 3 : cut);
            continue;
        }
        if (out.back() != '\\') out += '\\';
        out += part;
    }
    return out;
}

// The DOS form of `name` on its drive, or empty with errno set.
std::string full_name(const char *name, int &drive) {
    drive = state().current;
    if (int d; drive_prefix(name, d)) drive = d;
    if (!drive_exists(drive) || drive_dir(drive).empty()) {
        errno = ENOENT;
        return {};
    }
    return join(drive_dir(drive), name);
}

}  // namespace

bool widen(const char *utf8, std::wstring &out) {
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (n <= 0) return false;
    out.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out.data(), n);
    out.pop_back();  // the terminator
    return true;
}

bool narrow(const wchar_t *wide, std::string &out) {
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    out.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, out.data(), n, nullptr, nullptr);
    out.pop_back();
    return true;
}

const std::string &drive_dir(int drive) {
    std::string &dir = state().dir[drive];
    if (dir.empty() && drive_exists(drive)) {
        // A drive not yet visited: where the command shell left it, as
        // "=X:" in the environment, else its root.
        wchar_t var[] = {L'=', static_cast<wchar_t>(L'A' + drive), L':', L'\0'};
        std::vector<wchar_t> buf(32768);
        DWORD n = GetEnvironmentVariableW(var, buf.data(), static_cast<DWORD>(buf.size()));
        std::string inherited = n > 0 && n < buf.size() ? dos_name(buf.data()) : std::string();
        dir = !inherited.empty() && inherited[0] == 'A' + drive ? inherited : std::string(1, static_cast<char>('A' + drive)) + ":\\";
    }
    return dir;
}

bool host_path(const char *name, std::wstring &out) {
    int drive;
    std::string full = full_name(name, drive);
    if (full.empty()) return false;
    std::wstring wide;
    if (!widen(full.c_str(), wide)) {
        errno = EILSEQ;
        return false;
    }
    out = L"\\\\?\\" + wide;
    return true;
}

bool is_device_name(const char *name) {
    const char *base = name;
    for (const char *p = name; *p; ++p)
        if (is_sep(*p) || (*p == ':' && p == name + 1)) base = p + 1;
    std::string stem;
    for (const char *p = base; *p && *p != '.'; ++p) stem += fold(*p);
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    static const char *const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
    for (const char *d : devices)
        if (stem == d) return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

int last_errno() {
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    default: return EIO;
    }
}

}  // namespace win32

using namespace win32;

int getdisk() { return state().current; }

void setdisk(int drive) {
    if (drive_exists(drive)) state().current = drive;
}

bool getcwd(std::string &out) {
    int drive = state().current;
    if (drive < 0) return false;
    out = drive_dir(drive);
    return true;
}

int chdir(const char *path) {
    int drive;
    std::string full = full_name(path, drive);
    if (full.empty()) return -1;
    const char *rest = path;
    if (int d; drive_prefix(rest, d) && *rest == '\0') {  // as on POSIX: a drive alone is no directory
        errno = ENOENT;
        return -1;
    }
    if (*rest == '\0') {
        errno = ENOENT;
        return -1;
    }
    std::wstring host;
    if (!host_path(path, host)) return -1;
    DWORD attrs = GetFileAttributesW(host.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        errno = last_errno();
        return -1;
    }
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = ENOTDIR;
        return -1;
    }
    state().dir[drive] = full;  // a prefix sets that drive's directory, as on DOS
    return 0;
}

int rename(const char *from, const char *to) {
    if (int err = injected("rename")) {
        errno = err;
        return -1;
    }
    std::wstring a, b;
    if (!host_path(from, a) || !host_path(to, b)) return -1;
    if (MoveFileExW(a.c_str(), b.c_str(), 0)) return 0;  // without MOVEFILE_REPLACE_EXISTING: never replaces
    errno = last_errno();
    return -1;
}

int replace(const char *from, const char *to) {
    if (int err = injected("rename")) {
        errno = err;
        return -1;
    }
    std::wstring a, b;
    if (!host_path(from, a) || !host_path(to, b)) return -1;
    if (MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
    errno = last_errno();
    return -1;
}

// Three moves through a name beside the first, each taken back when the
// next one fails.
int exchange(const char *a, const char *b) {
    if (int err = injected("rename")) {
        errno = err;
        return -1;
    }
    std::wstring x, y;
    if (!host_path(a, x) || !host_path(b, y)) return -1;
    std::wstring aside = x + L".protosift-swap";
    if (!MoveFileExW(x.c_str(), aside.c_str(), 0)) {
        errno = last_errno();
        return -1;
    }
    if (MoveFileExW(y.c_str(), x.c_str(), 0)) {
        if (MoveFileExW(aside.c_str(), y.c_str(), 0)) return 0;
        errno = last_errno();
        MoveFileExW(x.c_str(), y.c_str(), 0);
    } else {
        errno = last_errno();
    }
    MoveFileExW(aside.c_str(), x.c_str(), 0);
    return -1;
}

bool replaceable(const char *name) {
    std::wstring host;
    if (is_device_name(name) || !host_path(name, host)) return false;
    DWORD a = GetFileAttributesW(host.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND;
    return !(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

namespace {

bool identity(const char *name, BY_HANDLE_FILE_INFORMATION &info) {
    std::wstring host;
    if (!host_path(name, host)) return false;
    HANDLE h = CreateFileW(host.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok;
}

}  // namespace

bool taken(const char *name) {
    std::wstring host;  // a link's own attributes: it counts whatever it leads to
    return host_path(name, host) && GetFileAttributesW(host.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool samefile(const char *a, const char *b) {
    BY_HANDLE_FILE_INFORMATION ia, ib;
    return identity(a, ia) && identity(b, ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

}  // namespace dos

namespace dos {

using namespace win32;

namespace win32 {

bool identify_handle(HANDLE h, file_id *id) {
    if (GetFileType(h) == FILE_TYPE_CHAR) {
        // The console and NUL: devices that many may share.
        *id = file_id();
        id->index = reinterpret_cast<uintptr_t>(h);
        id->device = true;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return false;
    id->volume = info.dwVolumeSerialNumber;
    id->index = static_cast<unsigned long long>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    id->device = false;
    return true;
}

}  // namespace win32

bool identify(const char *name, file_id *id) {
    if (is_device_name(name)) {
        *id = file_id();
        id->device = true;
        return true;
    }
    std::wstring host;
    if (!host_path(name, host)) return false;
    HANDLE h = CreateFileW(host.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = identify_handle(h, id);
    CloseHandle(h);
    return ok;
}

int clearname(const char *name) {
    std::wstring host;
    if (is_device_name(name)) {
        errno = EEXIST;
        return -1;
    }
    if (!host_path(name, host)) return 0;  // the open that follows reports it
    DWORD a = GetFileAttributesW(host.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return 0;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {  // a link: removed itself, never what it points at
        if ((a & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(host.c_str()) : DeleteFileW(host.c_str())) return 0;
        errno = last_errno();
        return -1;
    }
    if (a & FILE_ATTRIBUTE_DIRECTORY) {
        errno = EEXIST;
        return -1;
    }
    // Read-only keeps a file from being written, not its name from being reused, as on POSIX.
    if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(host.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
    if (DeleteFileW(host.c_str())) return 0;
    errno = last_errno();
    return -1;
}

// The directory held open, so that it cannot go away, and its place found
// again from the handle wherever it has been moved since.
struct dir_state {
    HANDLE handle;
    int drive;
    std::string name;  // DOS form when it was taken
};

void dir_state_deleter::operator()(dir_state *d) const {
    if (d->handle != INVALID_HANDLE_VALUE) CloseHandle(d->handle);
    delete d;
}

dir_handle opencwd() {
    int drive = getdisk();
    if (drive < 0) return nullptr;
    std::string name = drive_dir(drive);
    std::wstring host;
    if (!host_path(name.c_str(), host)) return nullptr;
    HANDLE h = CreateFileW(host.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return dir_handle(new dir_state{h, drive, std::move(name)});
}

int restorecwd(const dir_handle &dir) {
    if (!dir) return -1;
    std::vector<wchar_t> buf(MAX_PATH);
    DWORD n = GetFinalPathNameByHandleW(dir->handle, buf.data(), static_cast<DWORD>(buf.size()), VOLUME_NAME_DOS);
    if (n >= buf.size()) {
        buf.resize(n + 1);
        n = GetFinalPathNameByHandleW(dir->handle, buf.data(), static_cast<DWORD>(buf.size()), VOLUME_NAME_DOS);
    }
    std::string now = n > 0 && n < buf.size() ? dos_name(buf.data()) : std::string();
    // Where the system cannot tell, the name it had is the way back.
    if (now.empty() || now[0] - 'A' != dir->drive) now = dir->name;
    std::wstring host;
    if (!host_path(now.c_str(), host)) return -1;
    DWORD a = GetFileAttributesW(host.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return -1;
    state().dir[dir->drive] = now;
    return 0;
}

namespace win32 {
volatile LONG holds = 0;
}  // namespace win32

// The console's interrupt arrives on a thread of its own; it waits there
// while a hold lasts (see stream-win32.cpp).
signal_hold::signal_hold() { InterlockedIncrement(&win32::holds); }
signal_hold::~signal_hold() { InterlockedDecrement(&win32::holds); }

}  // namespace dos

namespace dos {

bool exists(const char *path) {
    // As given: relative to the directory the process started in, which
    // the layer never changes.
    std::wstring host;
    return win32::widen(path, host) && GetFileAttributesW(host.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace dos
