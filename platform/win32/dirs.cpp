// DOS drives and directories on Win32. The drives are the system's; the
// current directory of each is kept here, as DOS kept it, since the process
// has only one. Names are UTF-8 and reach the system as wide names.
#include <atomic>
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

// The drives are asked for once a run, as each source's name would ask
// again; one missing then is asked for again, should it have come since.
bool drive_exists(int drive) {
    static std::atomic<DWORD> known{GetLogicalDrives()};
    if (drive < 0 || drive >= 26) return false;
    if ((known.load(std::memory_order_relaxed) >> drive & 1) != 0) return true;
    DWORD now = GetLogicalDrives();
    known.store(now, std::memory_order_relaxed);
    return (now >> drive & 1) != 0;
}

// The first component of p up to a separator (only '\\' where `literal`),
// and `end` past it.
std::string component(const char *p, bool literal, const char *&end) {
    for (end = p; *end && !(literal ? *end == '\\' : is_sep(*end));) ++end;
    return std::string(p, end);
}

bool same_ascii(const std::string &a, const char *b) {
    size_t i = 0;
    for (; i < a.size() && b[i] && fold(a[i]) == fold(b[i]); ++i) {
    }
    return i == a.size() && b[i] == '\0';
}

// A name that begins with two separators: a share ("\\server\share\..."),
// or one of the system's own forms, "\\?\" (taken exactly as written) and
// "\\.\" (normalised like any other name). Only those that name a drive's
// directory or a share are file names here; a device ("\\.\PhysicalDrive0",
// "\\.\pipe\x") is not, nor a server without a share. On success `root`
// is the root in the layer's form (see root_length), `rest` the name after
// it, and `literal` true for a "\\?\" name.
bool share_root(const char *name, std::string &root, const char *&rest, bool &literal) {
    literal = name[0] == '\\' && name[1] == '\\' && name[2] == '?' && name[3] == '\\';
    bool device = (name[2] == '?' || name[2] == '.') && is_sep(name[3]);
    const char *p = name + (device ? 4 : 2), *end;
    std::string first = component(p, literal, end);
    if (device && first.size() == 2 && first[1] == ':' && fold(first[0]) >= 'A' && fold(first[0]) <= 'Z') {
        root = (literal ? "\\\\?\\" : "") + std::string(1, fold(first[0])) + ":\\";
    } else if (device && literal && first.size() > 8 && same_ascii(first.substr(0, 7), "Volume{") && first.back() == '}') {
        root = "\\\\?\\" + first + "\\";
    } else {
        if (device) {
            if (!same_ascii(first, "UNC") || *end == '\0') return false;
            first = component(end + 1, literal, end);
        }
        if (first.empty() || *end == '\0') return false;
        std::string share = component(end + 1, literal, end);
        if (share.empty()) return false;
        root = (literal ? "\\\\?\\UNC\\" : "\\\\") + first + "\\" + share + "\\";
    }
    rest = *end ? end + 1 : end;
    return true;
}

bool is_literal(const std::string &full) { return full.compare(0, 4, "\\\\?\\") == 0; }

// How much of a name in the layer's form is its root, which always ends in
// '\\': "C:\" (3), "\\server\share\", or under "\\?\" a drive, "UNC\server\share"
// or a volume.
size_t root_length(const std::string &full) {
    if (full.size() >= 3 && full[1] == ':') return 3;
    size_t at = is_literal(full) ? 4 : 2;
    int seps = 2;  // after a server and its share
    if (is_literal(full))
        seps = full.compare(4, 4, "UNC\\") == 0 ? 3 : 1;
    for (; at < full.size(); ++at)
        if (full[at] == '\\' && --seps == 0) return at + 1;
    return full.size();
}

// `rest` (either separator; only '\\' under "\\?\") joined to `base`, with "."
// and ".." resolved as DOS resolves them: ".." at the root stays there. As
// the system normalises a name, a component loses one trailing dot where a
// separator follows it and the last one loses all trailing dots and
// spaces; only a "\\?\" name, and the last component where `as_found`, keep
// them. `base` and the result are in the layer's form.
std::string join(const std::string &base, const char *rest, bool as_found = false) {
    bool literal = is_literal(base);
    std::string out = is_sep(rest[0]) ? base.substr(0, root_length(base)) : base;
    size_t root = root_length(out);
    for (const char *p = rest; *p;) {
        while (literal ? *p == '\\' : is_sep(*p)) ++p;
        const char *end;
        std::string part = component(p, literal, end);
        p = end;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            size_t cut = out.find_last_of('\\');
            out.erase(cut < root ? root : cut);
            continue;
        }
        if (!literal && *end != '\0') {
            if (part.back() == '.') part.pop_back();
        } else if (!literal && !as_found) {
            while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
        }
        if (part.empty()) continue;
        if (out.back() != '\\') out += '\\';
        out += part;
    }
    return out;
}

// The layer's form of `name`: resolved against the layer's drive and
// directory, normalised by join. Empty with errno set when there is no such
// drive or the name is no file name here.
std::string full_name(const char *name, int &drive, bool as_found = false) {
    drive = state().current;
    std::string root;
    const char *rest;
    bool literal;
    if (is_sep(name[0]) && is_sep(name[1])) {
        if (!share_root(name, root, rest, literal)) {
            errno = ENOENT;
            return {};
        }
        return join(root, rest, as_found);
    }
    if (int d; drive_prefix(name, d)) drive = d;
    if (!drive_exists(drive) || drive_dir(drive).empty()) {
        errno = ENOENT;
        return {};
    }
    return join(drive_dir(drive), name, as_found);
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

bool host_name(const std::string &full, std::wstring &out) {
    std::wstring wide;
    if (!widen(full.c_str(), wide)) {
        errno = EILSEQ;
        return false;
    }
    if (is_literal(full))
        out = wide;
    else if (full[1] == ':')
        out = L"\\\\?\\" + wide;
    else
        out = L"\\\\?\\UNC\\" + wide.substr(2);
    return true;
}

bool host_path(const char *name, std::wstring &out, bool as_found) {
    int drive;
    std::string full = full_name(name, drive, as_found);
    return !full.empty() && host_name(full, out);
}

std::string device_stem(const char *name) {
    const char *base = name;
    for (const char *p = name; *p; ++p)
        if (is_sep(*p) || (*p == ':' && p == name + 1)) base = p + 1;
    std::string stem;
    for (const char *p = base; *p && *p != '.'; ++p) stem += fold(*p);
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    return stem;
}

bool is_device_name(const char *name) {
    const std::string stem = device_stem(name);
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
    if (!host_name(full, host)) return -1;
    DWORD attrs = GetFileAttributesW(host.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        errno = last_errno();
        return -1;
    }
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = ENOTDIR;
        return -1;
    }
    // A prefix sets that drive's directory, as on DOS; a share, which has
    // no drive, becomes the current drive's until the walk goes back.
    state().dir[drive] = full;
    return 0;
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
    if (!host_name(name, host)) return nullptr;
    HANDLE h = CreateFileW(host.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return dir_handle(new dir_state{h, drive, std::move(name)});
}

// The walk here never reads ahead, so nothing looks a directory up by a
// handle: the walk changes into it by name, which keeps each drive's
// current directory to the one thread that walks.
dir_handle finddir(const dir_handle &, const char *) {
    errno = ENOSYS;
    return nullptr;
}

const char *last_component(const char *path) {
    const char *base = path;
    for (const char *p = path; *p; ++p)
        if (is_sep(*p) || (*p == ':' && p == path + 1)) base = p + 1;
    return base;
}

// The reader here opens each source on the walk's thread, in the current
// directory: a name taken as it stands is opened whole, by the system's
// own rules for a name typed.
dir_handle holding_dir(const dir_handle &, const char *) {
    errno = ENOSYS;
    return nullptr;
}

bool absolute_path(const char *name, std::string &out) {
    int drive;
    out = full_name(*name != '\0' ? name : ".", drive);
    return !out.empty();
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
    if (!host_name(now, host)) return -1;
    DWORD a = GetFileAttributesW(host.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return -1;
    state().dir[dir->drive] = now;
    return 0;
}

}  // namespace dos
