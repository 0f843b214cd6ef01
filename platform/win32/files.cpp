// Files as a whole on Win32: renames that never or always replace, the
// exchange of two names, a name made free, what makes a file itself (its
// volume and index) and the one permission bit it carries, read-only.
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "dos.h"
#include "win32.h"

namespace dos {
using namespace win32;

namespace {

// A rename of the names as a search found them; `flags` tell whether it
// may replace what the new name holds.
int move(const char *from, const char *to, DWORD flags) {
    if (injected_failure("rename")) return -1;
    std::wstring a, b;
    if (!host_path(from, a, true) || !host_path(to, b, true)) return -1;
    if (MoveFileExW(a.c_str(), b.c_str(), flags)) return 0;
    errno = last_errno();
    return -1;
}

}  // namespace

// Without MOVEFILE_REPLACE_EXISTING a move never replaces.
int rename(const char *from, const char *to) { return move(from, to, 0); }

// A read-only file is replaced as on POSIX, where only the directory
// decides: its attribute is set aside for the move, and put back when the
// move fails all the same.
int replace(const char *from, const char *to) {
    if (move(from, to, MOVEFILE_REPLACE_EXISTING) == 0) return 0;
    int err = errno;
    std::wstring a, b;
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    if (err == EACCES && host_path(from, a, true) && host_path(to, b, true))
        attributes = GetFileAttributesW(b.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !(attributes & FILE_ATTRIBUTE_READONLY) || !SetFileAttributesW(b.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
        errno = err;
        return -1;
    }
    if (MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
    err = last_errno();
    SetFileAttributesW(b.c_str(), attributes);
    errno = err;
    return -1;
}

// Three moves through a name beside the first, each taken back when the
// next one fails.
int exchange(const char *a, const char *b) {
    if (injected_failure("rename")) return -1;
    std::wstring x, y;
    if (!host_path(a, x, true) || !host_path(b, y, true)) return -1;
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
    if (is_device_name(name) || !host_path(name, host, true)) return false;
    DWORD a = GetFileAttributesW(host.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND;
    return !(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

namespace {

bool identity(const char *name, BY_HANDLE_FILE_INFORMATION &info) {
    std::wstring host;
    if (!host_path(name, host, true)) return false;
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
    return host_path(name, host, true) && GetFileAttributesW(host.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool samefile(const char *a, const char *b) {
    BY_HANDLE_FILE_INFORMATION ia, ib;
    return identity(a, ia) && identity(b, ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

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
    if (!host_path(name, host, true)) return 0;  // the open that follows reports it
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

bool exists(const char *path) {
    // As given: relative to the directory the process started in, which
    // the layer never changes.
    std::wstring host;
    return widen(path, host) && GetFileAttributesW(host.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool identify(FILE *stream, file_id *id) {
    if (opened_on(stream, id)) return true;
    // A console stream whose text goes through the layer is still the console.
    HANDLE console;
    if (console_behind(stream, &console)) return identify_handle(console, id);
    int fd = _fileno(stream);
    intptr_t h = fd >= 0 ? _get_osfhandle(fd) : -1;
    return h != -1 && h != -2 && identify_handle(reinterpret_cast<HANDLE>(h), id);
}

int copymode(FILE *from, FILE *to) {
    if (injected_failure("chmod")) return -1;
    // Read-only is the one permission a Windows file carries. The new file
    // of a "wx" open has no other attribute to keep.
    DWORD attributes;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(to)));
    if (!source_attributes(from, &attributes) || h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    FILE_BASIC_INFO basic = {};  // times of 0 stay as they are
    basic.FileAttributes = attributes & FILE_ATTRIBUTE_READONLY ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    if (SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) return 0;
    errno = last_errno();
    return -1;
}

}  // namespace dos
