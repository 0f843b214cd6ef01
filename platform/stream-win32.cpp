// DOS text streams on Win32, as C runtime streams. The runtime's text mode
// keeps a lone CR and reads past a Ctrl-Z in the middle of a block, so a
// file is read in binary through the DOS text filter into a temporary file
// that the stream then reads. Writing uses the runtime's text mode, which
// turns every "\n" into CR LF exactly as the filter does and reports write
// errors through the stream, where the caller looks for them.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "dos.h"
#include "dosform.h"
#include "win32.h"

// The runtime would expand wildcards in the arguments before main; the
// walker expands them itself, by its own rules.
extern "C" int _dowildcard;
int _dowildcard = 0;

namespace dos {
namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr size_t BLOCK = 1 << 16;

bool write_all(HANDLE h, const char *buf, size_t size) {
    while (size > 0) {
        DWORD n;
        if (!WriteFile(h, buf, static_cast<DWORD>(size), &n, nullptr)) return false;
        buf += n;
        size -= n;
    }
    return true;
}

// A temporary file, deleted when its handle closes, holding what `in`
// reads through the text filter.
HANDLE filtered(HANDLE in) {
    wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH || GetTempFileNameW(dir, L"psf", 0, name) == 0) return INVALID_HANDLE_VALUE;
    HANDLE out = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        DeleteFileW(name);
        return out;
    }
    std::string block(BLOCK, '\0');
    char *buf = block.data();
    bool ended = false, ok = true;
    while (ok && !ended) {
        DWORD got;
        if (!ReadFile(in, buf, static_cast<DWORD>(block.size()), &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        size_t len = text_in(buf, got, ended);
        ok = write_all(out, buf, len);
    }
    LARGE_INTEGER zero = {};
    if (ok && SetFilePointerEx(out, zero, nullptr, FILE_BEGIN)) return out;
    DWORD err = GetLastError();
    CloseHandle(out);
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
}

FILE *stream(HANDLE h, int flags, const char *mode) {
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
        return nullptr;
    }
    FILE *fp = _fdopen(fd, mode);
    if (fp == nullptr) {
        _close(fd);
        return nullptr;
    }
    setvbuf(fp, nullptr, _IOFBF, BLOCK);
    return fp;
}

FILE *open_read(const char *name) {
    // A device is never input: CON would wait for the keyboard.
    if (win32::is_device_name(name)) {
        errno = ENOENT;
        return nullptr;
    }
    std::wstring host;
    if (!win32::host_path(name, host)) return nullptr;
    HANDLE in = CreateFileW(host.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        errno = win32::last_errno();
        return nullptr;
    }
    if (GetFileType(in) != FILE_TYPE_DISK) {
        CloseHandle(in);
        errno = EINVAL;
        return nullptr;
    }
    HANDLE text = filtered(in);
    DWORD err = GetLastError();
    CloseHandle(in);
    if (text == INVALID_HANDLE_VALUE) {
        SetLastError(err);
        errno = win32::last_errno();
        return nullptr;
    }
    return stream(text, _O_RDONLY | _O_BINARY, "rb");
}

FILE *open_write(const char *name, bool append) {
    std::wstring host;
    HANDLE h;
    if (win32::is_device_name(name)) {
        // NUL and CON as a destination are the devices, as the shell has them.
        if (!win32::widen(name, host)) {
            errno = EILSEQ;
            return nullptr;
        }
        h = CreateFileW(host.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
    } else {
        if (!win32::host_path(name, host)) return nullptr;
        h = CreateFileW(host.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) {
        errno = win32::last_errno();
        return nullptr;
    }
    return stream(h, _O_WRONLY | _O_TEXT | (append ? _O_APPEND : 0), append ? "at" : "wt");
}

}  // namespace

FILE *fopen(const char *name, const char *mode) {
    switch (mode[0]) {
    case 'r': return open_read(name);
    case 'w': return open_write(name, false);
    case 'a': return open_write(name, true);
    default: errno = EINVAL; return nullptr;
    }
}

void init_console() {
    // Standard output keeps "\n" as on every other host: the bytes of a
    // header sent there are the same wherever the tool runs.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR) SetConsoleOutputCP(CP_UTF8);
    setvbuf(stderr, nullptr, _IONBF, 0);
    if (_isatty(_fileno(stdout)))
        setvbuf(stdout, nullptr, _IONBF, 0);
    else
        setvbuf(stdout, nullptr, _IOFBF, 512);
}

}  // namespace dos
