// DOS text streams on Win32, as C runtime streams.
//
// Reading: msvcrt has no stream over functions of the caller's, and its text
// mode keeps a lone CR and reads past a Ctrl-Z in the middle of a block. So
// the layer reads the file itself, through the DOS text filter, into the
// stream's own buffer: a source whose text fits that buffer (nearly every
// one) is read whole at open, and the stream's descriptor is then a pipe
// nobody writes, whose every read is the end. Only the rest of a larger
// source comes through a pipe that a thread of the layer fills as it is
// read. No file is made anywhere, and memory stays fixed whatever the
// lengths of lines and files.
//
// Writing uses the runtime's text mode, which turns every "\n" into CR LF
// exactly as the filter does and reports write errors through the stream,
// where the caller looks for them.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dos.h"
#include "dosform.h"
#include "win32.h"

// The read streams are filled where msvcrt.dll keeps a stream's buffer: the
// FILE of its headers, which the getc of every program compiled against
// them reads, so it cannot change. The UCRT's FILE is opaque.
#ifdef _UCRT
#error "read streams fill msvcrt.dll's FILE, which the UCRT does not have"
#endif

namespace dos {
using namespace win32;
namespace {

constexpr size_t BLOCK = 1 << 16;
// A read stream's buffer, and what one read of a source asks for.
constexpr DWORD TEXT_BLOCK = 1 << 18;

bool write_all(HANDLE h, const char *buf, size_t size) {
    while (size > 0) {
        DWORD n;
        if (!WriteFile(h, buf, static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), &n, nullptr)) return false;
        buf += n;
        size -= n;
    }
    return true;
}

// What each stream of this layer was opened on, for identify. The runtime
// reuses a FILE of a closed stream, and the entry with it.
std::map<FILE *, file_id> opened;

// ---- Reading --------------------------------------------------------------

// A read stream of this layer, until the caller has closed it and the
// layer has seen so.
struct source {
    FILE *stream = nullptr;
    std::unique_ptr<char[]> text{new char[TEXT_BLOCK]};  // the stream's buffer
    bool whole = false;  // the text is all in `text`: no read need look for more
    bool raw = false;    // the bytes as they are, past the text filter
    DWORD attributes = 0;  // the file's, for copymode
    long long size = 0, at = 0;  // its size when it was opened, and how much of it has been read
    LARGE_INTEGER changed = {};  // its change time then
    // The rest of a larger source: what the thread reads, and where it goes.
    HANDLE file = INVALID_HANDLE_VALUE, pipe = INVALID_HANDLE_VALUE, feeder = nullptr;
    std::unique_ptr<char[]> block;
};
std::vector<std::unique_ptr<source>> sources;

// Gives back what the sources the caller has closed held. fclose empties
// the FILE, and a FILE made again has a buffer of its own.
void sweep() {
    auto gone = [](const std::unique_ptr<source> &s) {
        FILE *fp = s->stream;
        if (fp != nullptr && (fp->_flag & _IOREAD) && fp->_base == s->text.get()) return false;
        // A feeder ends once its pipe has no reader: it is waited for then.
        if (s->feeder != nullptr && WaitForSingleObject(s->feeder, 0) == WAIT_TIMEOUT) return false;
        if (s->feeder != nullptr) CloseHandle(s->feeder);
        return true;
    };
    sources.erase(std::remove_if(sources.begin(), sources.end(), gone), sources.end());
}

source *source_of(FILE *fp) {
    for (const std::unique_ptr<source> &s : sources)
        if (s->stream == fp && fp->_base == s->text.get()) return s.get();
    return nullptr;
}

// The size and change time of the file open on `h`.
bool stamp_of(HANDLE h, long long &size, LARGE_INTEGER &changed) {
    FILE_STANDARD_INFO standard;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) ||
        !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        return false;
    size = standard.EndOfFile.QuadPart;
    changed = basic.ChangeTime;
    return true;
}

// Whether a source read to its end is still what was opened: a file
// rewritten in place between two reads would give part of each text.
bool unchanged(HANDLE h, const source &s) {
    long long size;
    LARGE_INTEGER changed;
    return stamp_of(h, size, changed) && size == s.size && changed.QuadPart == s.changed.QuadPart;
}

// Reads the rest of a source into its pipe. A read that fails disconnects
// the pipe: every read of the stream then fails, and the stream reports
// the error as any failed read does.
DWORD WINAPI feed(void *arg) {
    auto *s = static_cast<source *>(arg);
    for (bool ended = false; !ended;) {
        DWORD got = 0;
        int refused = injected("read");
        if (refused != 0 || !ReadFile(s->file, s->block.get(), TEXT_BLOCK, &got, nullptr)) {
            DisconnectNamedPipe(s->pipe);
            break;
        }
        ended = got < TEXT_BLOCK;
        s->at += got;
        // The file lost its end, or changed, while it was read.
        if (ended && (s->at < s->size || !unchanged(s->file, *s))) {
            DisconnectNamedPipe(s->pipe);
            break;
        }
        size_t len = s->raw ? got : text_in(s->block.get(), got, ended);
        if (!write_all(s->pipe, s->block.get(), len)) break;  // the stream was closed
    }
    CloseHandle(s->pipe);  // after the last byte, the end
    CloseHandle(s->file);
    return 0;
}

// A pipe of the layer's own, for a feeder to write: `server` writes,
// `client` reads. One instance, connected at once, so that no other
// process ever reads it.
bool make_pipe(HANDLE &server, HANDLE &client) {
    static LONG made = 0;
    for (int tries = 0; tries < 100; ++tries) {
        wchar_t name[64];
        swprintf(name, 64, L"\\\\.\\pipe\\protosift-%lu-%ld", GetCurrentProcessId(), InterlockedIncrement(&made));
        server = CreateNamedPipeW(name, PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, TEXT_BLOCK, 0, 0, nullptr);
        if (server == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_PIPE_BUSY) continue;  // taken
            return false;
        }
        client = CreateFileW(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (client != INVALID_HANDLE_VALUE) return true;
        DWORD err = GetLastError();
        CloseHandle(server);
        if (err == ERROR_PIPE_BUSY) continue;  // another process reached it first: a new one
        SetLastError(err);
        return false;
    }
    return false;
}

// A handle that is at its end for every read and that no seek moves: the
// reading end of a pipe whose writing end is closed.
HANDLE at_end() {
    static HANDLE read_end = [] {
        HANDLE r, w;
        if (!CreatePipe(&r, &w, nullptr, 0)) return INVALID_HANDLE_VALUE;
        CloseHandle(w);
        return r;
    }();
    HANDLE h;
    if (read_end == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), read_end, GetCurrentProcess(), &h, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return INVALID_HANDLE_VALUE;
    return h;
}

// A read stream on `name`, a name a search reported (`as_found`) or one the
// user typed; `raw`: its bytes as they are, past the text filter.
FILE *open_read(const char *name, bool as_found, bool raw = false) {
    sweep();
    // A device is never input: CON would wait for the keyboard.
    if (is_device_name(name)) {
        errno = ENOENT;
        return nullptr;
    }
    std::wstring host;
    if (!host_path(name, host, as_found)) return nullptr;
    HANDLE in = CreateFileW(host.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                            nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        errno = last_errno();
        return nullptr;
    }
    if (GetFileType(in) != FILE_TYPE_DISK) {
        CloseHandle(in);
        errno = EINVAL;
        return nullptr;
    }
    file_id id;
    bool known = identify_handle(in, &id);
    BY_HANDLE_FILE_INFORMATION info = {};
    DWORD attributes = GetFileInformationByHandle(in, &info) ? info.dwFileAttributes : 0;

    // The first block now, into the buffer the stream reads first.
    auto s = std::make_unique<source>();
    s->raw = raw;
    s->attributes = attributes;
    DWORD got = 0;
    bool failed = !stamp_of(in, s->size, s->changed) || injected("read") != 0 ||
                  !ReadFile(in, s->text.get(), TEXT_BLOCK, &got, nullptr);
    bool ended = failed || got < TEXT_BLOCK;
    // A read of a file on a disk gives less than asked only at its end:
    // short of the size it had at open, the file lost its end meanwhile,
    // and one whose size or change time moved changed while it was read.
    s->at = got;
    if (ended && (s->at < s->size || !unchanged(in, *s))) failed = true;
    size_t len = failed ? 0 : s->raw ? got : text_in(s->text.get(), got, ended);
    HANDLE rest = INVALID_HANDLE_VALUE;
    if (ended) {
        CloseHandle(in);
        rest = at_end();
        s->whole = true;
    } else if (make_pipe(s->pipe, rest)) {
        s->file = in;
        s->block.reset(new char[TEXT_BLOCK]);
    } else {
        CloseHandle(in);
    }
    if (rest == INVALID_HANDLE_VALUE) {
        errno = last_errno();
        return nullptr;
    }
    FILE *fp = stream(rest, _O_RDONLY | _O_BINARY, "rb");
    if (fp == nullptr) {
        if (s->pipe != INVALID_HANDLE_VALUE) {
            CloseHandle(s->pipe);
            CloseHandle(s->file);
        }
        return nullptr;
    }
    setvbuf(fp, s->text.get(), _IOFBF, TEXT_BLOCK);
    fp->_cnt = static_cast<int>(len);
    if (failed) fp->_flag |= _IOERR;
    s->stream = fp;
    if (s->pipe != INVALID_HANDLE_VALUE) {
        s->feeder = CreateThread(nullptr, 0, feed, s.get(), 0, nullptr);
        if (s->feeder == nullptr) {
            CloseHandle(s->pipe);
            CloseHandle(s->file);
            fclose(fp);
            errno = EAGAIN;
            return nullptr;
        }
    }
    sources.push_back(std::move(s));
    return remember(fp, known, id);
}

}  // namespace

namespace win32 {

// ---- Every stream ---------------------------------------------------------

FILE *remember(FILE *fp, bool known, const file_id &id) {
    if (fp != nullptr) {
        if (known)
            opened[fp] = id;
        else
            opened.erase(fp);
    }
    return fp;
}

bool opened_on(FILE *fp, file_id *id) {
    auto found = opened.find(fp);
    if (found == opened.end()) return false;
    *id = found->second;
    return true;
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
    opened.erase(fp);  // a closed stream's, whose FILE this is again
    if (mode[0] != 'r') setvbuf(fp, nullptr, _IOFBF, BLOCK);
    return fp;
}

bool source_attributes(FILE *fp, DWORD *attributes) {
    source *s = source_of(fp);
    if (s == nullptr) return false;
    *attributes = s->attributes;
    return true;
}

// ---- Writing ----------------------------------------------------------------

namespace {

// CON or CONOUT$, with any extension, in any case: the console itself.
bool is_console_name(const char *name) {
    const std::string stem = device_stem(name);
    return stem == "CON" || stem == "CONOUT$";
}

}  // namespace

own_file owns[8];

void remove_own(const own_file &o) {
    if (o.host.empty()) return;
    HANDLE h = CreateFileW(o.host.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, SHARE_ALL, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    file_id now;
    if (identify_handle(h, &now) && now == o.id) {
        // copymode may have made it read-only, which no deletion passes.
        FILE_BASIC_INFO basic = {};
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
        FILE_DISPOSITION_INFO gone = {TRUE};
        SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    }
    CloseHandle(h);
}

namespace {

// A "wx" file: made new, and recorded in the step that makes it, so that
// an interrupt or the exit finds it. A slot whose name no longer holds
// its file is free again.
FILE *open_own(const char *name) {
    std::wstring host;
    if (!host_path(name, host, true)) return nullptr;
    guard_destinations();
    signal_hold hold;
    own_file *slot = nullptr;
    for (own_file &o : owns) {
        if (!o.host.empty()) {
            HANDLE h = CreateFileW(o.host.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            file_id now;
            bool held = h != INVALID_HANDLE_VALUE && identify_handle(h, &now) && now == o.id;
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            if (!held) o = own_file();
        }
        if (o.host.empty()) slot = &o;
    }
    if (slot == nullptr) {
        errno = EMFILE;
        return nullptr;
    }
    HANDLE h = CreateFileW(host.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = last_errno();
        return nullptr;
    }
    file_id id;
    if (!identify_handle(h, &id)) {
        int err = last_errno();
        FILE_DISPOSITION_INFO gone = {TRUE};
        SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
        CloseHandle(h);
        errno = err;
        return nullptr;
    }
    slot->host = std::move(host);
    slot->id = id;
    FILE *fp = stream(h, _O_WRONLY | _O_TEXT, "wt");
    if (fp == nullptr) {  // no stream to write it by: it goes at once
        int err = errno;
        remove_own(*slot);
        *slot = own_file();
        errno = err;
        return nullptr;
    }
    return remember(fp, true, id);
}

}  // namespace

FILE *open_write(const char *name, how mode) {
    bool append = mode == how::append;
    std::wstring host;
    HANDLE h;
    if (is_device_name(name) && mode == how::create) {
        errno = EEXIST;  // the name is taken, by a device
        return nullptr;
    }
    if (is_device_name(name)) {
        // NUL and CON as a destination are the devices, as the shell has them.
        if (!widen(name, host)) {
            errno = EILSEQ;
            return nullptr;
        }
        h = CreateFileW(host.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE && is_console_name(name))
            if (FILE *fp = console_destination()) {
                CloseHandle(h);
                return fp;
            }
    } else if (mode == how::create) {
        return open_own(name);
    } else {
        if (!host_path(name, host, true)) return nullptr;
        h = CreateFileW(host.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) {
        errno = last_errno();
        return nullptr;
    }
    file_id id;
    bool known = identify_handle(h, &id);
    return remember(stream(h, _O_WRONLY | _O_TEXT | (append ? _O_APPEND : 0), append ? "at" : "wt"), known, id);
}

// A name only a directory can have: one that ends in a separator or whose
// last component is "." or "..", or nothing once the system has dropped its
// trailing dots and spaces ("...", ". "). Resolving it would drop that
// ending and write the file before it, where POSIX refuses the name.
bool directory_only(const char *name) {
    bool literal = strncmp(name, "\\\\?\\", 4) == 0;
    const char *base = name;
    for (const char *p = name; *p; ++p)
        if ((literal ? *p == '\\' : is_sep(*p)) || (*p == ':' && p == name + 1)) base = p + 1;
    std::string last = base;
    if (!literal)
        while (!last.empty() && (last.back() == '.' || last.back() == ' ')) last.pop_back();
    return last.empty() || last == "." || last == "..";
}

}  // namespace win32

FILE *fopen(const char *name, const char *mode) {
    if (strcmp(mode, "r") == 0) return open_read(name, true);
    if (strcmp(mode, "rb") == 0) return open_read(name, false, true);
    if (directory_only(name)) {
        errno = EISDIR;
        return nullptr;
    }
    if (strcmp(mode, "w") == 0) return open_write(name, how::replace);
    if (strcmp(mode, "wx") == 0) return open_write(name, how::create);
    if (strcmp(mode, "a") == 0) return open_write(name, how::append);
    errno = EINVAL;
    return nullptr;
}

FILE *fopen_typed(const char *name) {
    if (directory_only(name)) {
        errno = EISDIR;
        return nullptr;
    }
    return open_read(name, false);
}

size_t fread_block(char *buf, size_t size, FILE *stream) {
    source *s = source_of(stream);
    if (s == nullptr || !s->whole) return fread(buf, 1, size, stream);
    // All the text is in the stream's buffer: what is left of it is handed
    // out, and no read looks for more.
    size_t n = stream->_cnt > 0 ? std::min(size, static_cast<size_t>(stream->_cnt)) : 0;
    if (n == 0) {
        stream->_flag |= _IOEOF;
        return 0;
    }
    memcpy(buf, stream->_ptr, n);
    stream->_ptr += n;
    stream->_cnt -= static_cast<int>(n);
    return n;
}

}  // namespace dos
