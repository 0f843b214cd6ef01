// Destinations on Win32: what fopen_dest opens. A name to replace gets a
// new file beside the file it finally names, which takes its place at
// fcommit; an append opens the file itself, locked against other runs for
// the whole run; a device is written as it is. Each file made is recorded
// in its slot in the step that makes it, for an undo to find.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "dos.h"
#include "win32.h"

namespace dos {
using namespace win32;
namespace {

// The file a name finally reaches through symbolic links, which may not
// exist yet: the name itself then.
std::wstring final_name(const std::wstring &host) {
    HANDLE h = CreateFileW(host.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return host;
    std::wstring out(32768, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), VOLUME_NAME_DOS);
    CloseHandle(h);
    if (n == 0 || n >= out.size()) return host;
    out.resize(n);
    return out;
}

// The byte every append locks: far past any end, so that runs appending to
// one header wait for each other while those who read it never do.
OVERLAPPED append_lock() {
    OVERLAPPED at = {};
    at.Offset = 0xFFFFFFFF;
    at.OffsetHigh = 0x7FFFFFFF;
    return at;
}

bool delete_pending(HANDLE h) {
    FILE_STANDARD_INFO info;
    return GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) && info.DeletePending;
}

// An append. The file is made, or opened shared, and then locked for the
// whole run, so that runs appending at once write one header after another
// (the runtime's appends are no single writes). The old length is taken
// with the lock held. A file that a run which made it takes back meanwhile
// is opened again.
FILE *open_append(const std::wstring &host, bool binary, destination &slot) {
    for (size_t tries = 0;; ++tries) {
        DWORD error = 0;
        {
            signal_hold hold;  // the file and the slot that names it come into being together
            destination d;
            HANDLE h = CreateFileW(host.c_str(), GENERIC_WRITE | DELETE, SHARE_ALL, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            d.created = h != INVALID_HANDLE_VALUE;
            if (!d.created && GetLastError() == ERROR_FILE_EXISTS)
                h = CreateFileW(host.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
            error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
            // Held without sharing, or gone once the last handle of a run
            // that made it and took it back is: tried again.
            bool again = (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                          (error == ERROR_ACCESS_DENIED && tries > 0)) && tries < std::size(RETRY_STEPS);
            if (error != 0 && !again) {
                errno = last_errno();
                return nullptr;
            }
            if (error == 0) {
                // Where the system lets a read-only file be opened for
                // writing all the same (Wine, for the superuser), it is
                // refused here.
                BY_HANDLE_FILE_INFORMATION info;
                if (!d.created && GetFileInformationByHandle(h, &info) &&
                    (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
                    CloseHandle(h);
                    errno = EACCES;
                    return nullptr;
                }
                if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &d.file, 0, FALSE,
                                     DUPLICATE_SAME_ACCESS)) {
                    CloseHandle(h);
                    if (d.created) DeleteFileW(host.c_str());
                    errno = EMFILE;
                    return nullptr;
                }
                d.stream = stream(h, _O_WRONLY | (binary ? _O_BINARY : _O_TEXT) | _O_APPEND, binary ? "ab" : "at");
                if (d.stream == nullptr) {
                    int err = errno;
                    undo(d);
                    release(d);
                    errno = err;
                    return nullptr;
                }
                slot = d;
            }
        }
        if (error != 0) {
            Sleep(RETRY_STEPS[tries]);
            continue;
        }
        OVERLAPPED at = append_lock();
        bool locked = LockFileEx(slot.file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
        signal_hold hold;
        if (locked && delete_pending(slot.file) && tries < std::size(RETRY_STEPS)) {
            fclose(slot.stream);
            release(slot);
            continue;
        }
        LARGE_INTEGER size;
        if (!slot.created && GetFileSizeEx(slot.file, &size)) slot.keep = size.QuadPart;
        return slot.stream;
    }
}

FILE *open_replace(const std::wstring &host, bool binary, destination &slot) {
    DWORD a = GetFileAttributesW(host.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = EISDIR;
        return nullptr;
    }
    // Read-only keeps a file from being written, and the rename would
    // replace it all the same.
    std::wstring target = final_name(host);
    DWORD old = GetFileAttributesW(target.c_str());
    if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY)) {
        errno = EACCES;
        return nullptr;
    }
    // The new file beside the one it replaces, under a dot name that no
    // search of the tool meets.
    std::wstring dir = target.substr(0, target.find_last_of(L'\\') + 1);
    signal_hold hold;  // the new file and the slot that names it come into being together
    HANDLE h = INVALID_HANDLE_VALUE;
    try_temp_names([&](const char *tail) {
        std::wstring path = dir + std::wstring(tail, tail + strlen(tail));  // ASCII
        h = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        return h != INVALID_HANDLE_VALUE ||
               (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS);
    });
    if (h == INVALID_HANDLE_VALUE) {
        errno = last_errno();
        return nullptr;
    }
    destination d;
    d.replacing = true;
    d.target = target;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &d.file, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        FILE_DISPOSITION_INFO gone = {TRUE};
        SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
        CloseHandle(h);
        errno = EMFILE;
        return nullptr;
    }
    FILE *fp = stream(h, _O_WRONLY | (binary ? _O_BINARY : _O_TEXT), binary ? "wb" : "wt");
    if (fp == nullptr) {
        int err = errno;
        undo(d);
        release(d);
        errno = err;
        return nullptr;
    }
    d.stream = fp;
    slot = d;
    return fp;
}

}  // namespace

unsigned long temp_seed() {
    return static_cast<unsigned long>(GetTickCount()) ^ (static_cast<unsigned long>(GetCurrentProcessId()) << 16);
}

FILE *fopen_dest(const char *name, const char *mode) {
    bool append, binary;
    if (!dest_mode(mode, append, binary)) return nullptr;
    if (directory_only(name)) {
        errno = EISDIR;
        return nullptr;
    }
    destination *d = dests.free_slot();
    if (d == nullptr) return nullptr;
    guard_destinations();
    std::wstring host;
    if (is_device_name(name)) return open_write(name, append ? how::append : how::replace);
    if (!host_path(name, host)) return nullptr;
    return append ? open_append(host, binary, *d) : open_replace(host, binary, *d);
}

}  // namespace dos
