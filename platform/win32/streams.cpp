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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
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

// The runtime would expand wildcards in the arguments before main; the
// walker expands them itself, by its own rules.
extern "C" int _dowildcard;
int _dowildcard = 0;

namespace dos {
namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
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

// Records what a new stream was opened on, when that is known.
FILE *remember(FILE *fp, bool known, const file_id &id) {
    if (fp != nullptr) {
        if (known)
            opened[fp] = id;
        else
            opened.erase(fp);
    }
    return fp;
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

// ---- Reading --------------------------------------------------------------

// A read stream of this layer, until the caller has closed it and the
// layer has seen so.
struct source {
    FILE *stream = nullptr;
    std::unique_ptr<char[]> text{new char[TEXT_BLOCK]};  // the stream's buffer
    bool whole = false;  // the text is all in `text`: no read need look for more
    DWORD attributes = 0;  // the file's, for copymode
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
        size_t len = text_in(s->block.get(), got, ended);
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

FILE *open_read(const char *name) {
    sweep();
    // A device is never input: CON would wait for the keyboard.
    if (win32::is_device_name(name)) {
        errno = ENOENT;
        return nullptr;
    }
    std::wstring host;
    if (!win32::host_path(name, host, true)) return nullptr;
    HANDLE in = CreateFileW(host.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                            nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        errno = win32::last_errno();
        return nullptr;
    }
    if (GetFileType(in) != FILE_TYPE_DISK) {
        CloseHandle(in);
        errno = EINVAL;
        return nullptr;
    }
    file_id id;
    bool known = win32::identify_handle(in, &id);
    BY_HANDLE_FILE_INFORMATION info;
    DWORD attributes = GetFileInformationByHandle(in, &info) ? info.dwFileAttributes : 0;

    // The first block now, into the buffer the stream reads first.
    auto s = std::make_unique<source>();
    s->attributes = attributes;
    DWORD got = 0;
    bool failed = injected("read") != 0 || !ReadFile(in, s->text.get(), TEXT_BLOCK, &got, nullptr);
    bool ended = failed || got < TEXT_BLOCK;
    size_t len = failed ? 0 : text_in(s->text.get(), got, ended);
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
        errno = win32::last_errno();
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

// ---- Writing ----------------------------------------------------------------

// The disposition of a mode: "w" replaces, "a" appends, "wx" only creates.
enum class how { replace, append, create };

FILE *open_write(const char *name, how mode) {
    bool append = mode == how::append;
    std::wstring host;
    HANDLE h;
    if (win32::is_device_name(name) && mode == how::create) {
        errno = EEXIST;  // the name is taken, by a device
        return nullptr;
    }
    if (win32::is_device_name(name)) {
        // NUL and CON as a destination are the devices, as the shell has them.
        if (!win32::widen(name, host)) {
            errno = EILSEQ;
            return nullptr;
        }
        h = CreateFileW(host.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
    } else {
        if (!win32::host_path(name, host, true)) return nullptr;
        h = CreateFileW(host.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        nullptr, append ? OPEN_ALWAYS : mode == how::create ? CREATE_NEW : CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) {
        errno = win32::last_errno();
        return nullptr;
    }
    file_id id;
    bool known = win32::identify_handle(h, &id);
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
        if (*p == '\\' || (*p == '/' && !literal) || (*p == ':' && p == name + 1)) base = p + 1;
    std::string last = base;
    if (!literal)
        while (!last.empty() && (last.back() == '.' || last.back() == ' ')) last.pop_back();
    return last.empty() || last == "." || last == "..";
}

}  // namespace

FILE *fopen(const char *name, const char *mode) {
    if (strcmp(mode, "r") == 0) return open_read(name);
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

namespace {

// A destination of fopen_dest until it is committed. Fixed slots, and
// handles only, so that the console's interrupt can put the disk right
// without taking memory. Whatever the interrupt may see changes under a
// signal_hold.
struct destination {
    FILE *stream = nullptr;              // null: the slot is free
    HANDLE file = INVALID_HANDLE_VALUE;  // a handle of the layer's own on what is written
    bool replacing = false;              // `file` is a new file that is to take `target`'s place
    bool created = false;                // an append that made the file
    long long keep = -1;                 // an append to an existing file: its old length, taken with the lock held
    std::wstring target;                 // the name the new file takes
};
destination dests[4];

// Puts the disk back as it was before an uncommitted destination, by its
// handle: a new file goes once its last handle closes, an append is cut
// back to the old length. Takes no memory and no lock.
void undo(destination &d) {
    if (d.file == INVALID_HANDLE_VALUE) return;
    if (d.replacing || d.created) {
        FILE_DISPOSITION_INFO gone = {TRUE};
        SetFileInformationByHandle(d.file, FileDispositionInfo, &gone, sizeof gone);
    } else if (d.keep >= 0) {
        FILE_END_OF_FILE_INFO end;
        end.EndOfFile.QuadPart = d.keep;
        SetFileInformationByHandle(d.file, FileEndOfFileInfo, &end, sizeof end);
    }
}

void release(destination &d) {
    if (d.file != INVALID_HANDLE_VALUE) CloseHandle(d.file);  // and with it an append's lock
    d = destination();
}

// The run ends before a destination was committed: its stream is closed
// first, so that the exit's own flush brings nothing back.
void drop_uncommitted() {
    for (destination &d : dests)
        if (d.stream != nullptr) {
            fclose(d.stream);
            signal_hold hold;  // an interrupt now would find the handle closed, and perhaps another's
            undo(d);
            release(d);
        }
}

// ---- The console ------------------------------------------------------------

// The thread everything else runs on, which an interrupt stops.
HANDLE main_thread = nullptr;

// A console gets the UTF-8 text of standard output and standard error as
// UTF-16, through WriteConsoleW, so that its code page, which every
// program in it shares, is left as it is. Both streams then write into one
// pipe, in the order they are written, and a thread of the layer shows
// what arrives.
struct console_writer {
    HANDLE console = INVALID_HANDLE_VALUE;  // where it is shown
    HANDLE pipe = INVALID_HANDLE_VALUE;     // the reading end
    HANDLE thread = nullptr;
    bool out = false, err = false;          // which streams go through it
    volatile LONG busy = 0;                 // a piece read is on its way to the console
} shown;

// How much of buf[0, n) is whole UTF-8 sequences: an unfinished one at the
// end waits for the rest.
size_t whole_sequences(const unsigned char *buf, size_t n) {
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        unsigned char c = buf[n - back];
        if (c < 0x80) return n;
        if (c >= 0xC0) {
            size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            return len > back ? n - back : n;
        }
    }
    return n;
}

DWORD WINAPI show(void *) {
    static char bytes[4096 + 3];
    static wchar_t text[4096 + 3];
    size_t kept = 0;  // the start of a sequence the last piece ended in
    for (;;) {
        DWORD got = 0;
        InterlockedExchange(&shown.busy, 0);
        if (!ReadFile(shown.pipe, bytes + kept, 4096, &got, nullptr) || got == 0) break;
        InterlockedExchange(&shown.busy, 1);
        size_t n = kept + got;
        size_t whole = whole_sequences(reinterpret_cast<unsigned char *>(bytes), n);
        int units = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(whole), text, 4096 + 3);
        for (int at = 0; at < units;) {
            DWORD wrote = 0;
            if (!WriteConsoleW(shown.console, text + at, static_cast<DWORD>(units - at), &wrote, nullptr) || wrote == 0) {
                // The console is gone: the next write to the stream fails.
                CloseHandle(shown.pipe);
                return 1;
            }
            at += static_cast<int>(wrote);
        }
        kept = n - whole;
        memmove(bytes, bytes + whole, kept);
    }
    if (kept > 0) {
        DWORD wrote;
        int units = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(kept), text, 4096 + 3);
        WriteConsoleW(shown.console, text, static_cast<DWORD>(units), &wrote, nullptr);
    }
    return 0;
}

// Until the console shows what the pipe holds, for at most `ms`.
void wait_shown(DWORD ms) {
    if (shown.thread == nullptr) return;
    for (DWORD waited = 0, quiet = 0; waited < ms && quiet < 2; waited += 5) {
        DWORD queued = 0;
        bool idle = PeekNamedPipe(shown.pipe, nullptr, 0, nullptr, &queued, nullptr) && queued == 0 && shown.busy == 0;
        quiet = idle ? quiet + 1 : 0;
        Sleep(5);
    }
}

// At the exit: the streams' writing end is closed, and the thread shows
// the rest before the process goes.
void close_console_writer() {
    fflush(stdout);
    fflush(stderr);
    int null = _open("NUL", _O_WRONLY | _O_BINARY);
    if (null < 0) return;
    if (shown.out) _dup2(null, 1);
    if (shown.err) _dup2(null, 2);
    _close(null);
    WaitForSingleObject(shown.thread, INFINITE);
}

bool is_console(int fd) {
    intptr_t h = _get_osfhandle(fd);
    DWORD mode;
    return h != -1 && h != -2 && GetConsoleMode(reinterpret_cast<HANDLE>(h), &mode);
}

void start_console_writer() {
    shown.out = is_console(1);
    shown.err = is_console(2);
    if (!shown.out && !shown.err) return;
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(shown.out ? 1 : 2)), read_end, write_end;
    if (!DuplicateHandle(GetCurrentProcess(), console, GetCurrentProcess(), &shown.console, 0, FALSE,
                         DUPLICATE_SAME_ACCESS) ||
        !CreatePipe(&read_end, &write_end, nullptr, 1 << 16)) {
        shown = console_writer();
        return;  // written as bytes, in the console's code page
    }
    shown.pipe = read_end;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_WRONLY | _O_BINARY);
    shown.thread = fd >= 0 ? CreateThread(nullptr, 0, show, nullptr, 0, nullptr) : nullptr;
    if (shown.thread == nullptr) {
        if (fd >= 0) _close(fd);
        CloseHandle(read_end);
        CloseHandle(shown.console);
        shown = console_writer();
        return;
    }
    if (shown.out) _dup2(fd, 1);
    if (shown.err) _dup2(fd, 2);
    _close(fd);
    atexit(close_console_writer);
}

// Ctrl+C, Ctrl+Break and the console closing, on a thread of their own.
// The renames under a signal_hold finish first; then the main thread is
// stopped where it is, so that nothing more reaches a destination while
// the disk is put right, and the run ends. What the stopped thread may
// hold (the heap, a stream) is never needed here.
BOOL WINAPI on_console_event(DWORD) {
    if (main_thread != nullptr)
        for (;;) {
            while (win32::holds > 0) Sleep(1);
            SuspendThread(main_thread);
            CONTEXT where;  // a stop is complete only once its context can be read
            where.ContextFlags = CONTEXT_CONTROL;
            GetThreadContext(main_thread, &where);
            if (win32::holds == 0) break;
            ResumeThread(main_thread);  // it had just begun one
        }
    for (destination &d : dests) undo(d);
    wait_shown(1000);
    // Not ExitProcess: it would flush the streams, the destination's too.
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

void guard_destinations() {
    static bool guarded = false;
    if (guarded) return;
    guarded = true;
    init_console();
    atexit(drop_uncommitted);
}

// ---- Destinations -----------------------------------------------------------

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

// How long a destination keeps being tried while others hold it so that it
// cannot be had (an editor, a compiler, a virus scanner, another run):
// about two seconds, in growing steps.
constexpr DWORD RETRY_STEPS[] = {1, 2, 5, 10, 20, 50, 100, 100, 200, 250, 250, 250, 250, 250, 250};

bool busy(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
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
                errno = win32::last_errno();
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
    for (unsigned tries = 0; h == INVALID_HANDLE_VALUE && tries < 100; ++tries) {
        wchar_t tail[32];
        unsigned mix = static_cast<unsigned>(GetTickCount()) ^ (static_cast<unsigned>(GetCurrentProcessId()) << 16) ^
                       (tries * 2654435761u);
        swprintf(tail, 32, L".protosift-%08x", mix);
        h = CreateFileW((dir + tail).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    if (h == INVALID_HANDLE_VALUE) {
        errno = win32::last_errno();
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

// Gives the new file the attributes of the one it replaces, as they are
// now, so that a hidden or system header stays so. False when the old one
// has become read-only meanwhile: it is kept as it is.
bool keep_attributes(const destination &d) {
    DWORD old = GetFileAttributesW(d.target.c_str());
    if (old == INVALID_FILE_ATTRIBUTES) return true;  // a new name
    if (old & FILE_ATTRIBUTE_READONLY) return false;
    FILE_BASIC_INFO basic = {};
    DWORD keep = old & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                        FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    basic.FileAttributes = keep != 0 ? keep : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(d.file, FileBasicInfo, &basic, sizeof basic) != 0;
}

// The new file takes the target's name, by its own handle. False with the
// system's error when it cannot.
bool take_name(const destination &d) {
    // The system's own name for the target: "\??\" where "\\?\" stands.
    std::wstring nt = L"\\??\\" + d.target.substr(4);
    std::vector<char> blob(sizeof(FILE_RENAME_INFO) + nt.size() * sizeof(wchar_t));
    auto *info = reinterpret_cast<FILE_RENAME_INFO *>(blob.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(nt.size() * sizeof(wchar_t));
    memcpy(info->FileName, nt.data(), nt.size() * sizeof(wchar_t));
    return SetFileInformationByHandle(d.file, FileRenameInfo, info, static_cast<DWORD>(blob.size())) != 0;
}

}  // namespace

FILE *fopen_dest(const char *name, const char *mode) {
    bool append = mode[0] == 'a', binary = mode[0] != '\0' && mode[1] == 'b';
    if ((!append && mode[0] != 'w') || mode[binary ? 2 : 1] != '\0') {
        errno = EINVAL;
        return nullptr;
    }
    if (directory_only(name)) {
        errno = EISDIR;
        return nullptr;
    }
    destination *d = nullptr;
    for (destination &slot : dests)
        if (slot.stream == nullptr) d = &slot;
    if (d == nullptr) {
        errno = EMFILE;
        return nullptr;
    }
    guard_destinations();
    std::wstring host;
    if (win32::is_device_name(name)) return open_write(name, append ? how::append : how::replace);
    if (!win32::host_path(name, host)) return nullptr;
    return append ? open_append(host, binary, *d) : open_replace(host, binary, *d);
}

int fcommit(FILE *stream) {
    destination *d = nullptr;
    for (destination &slot : dests)
        if (slot.stream == stream) d = &slot;
    if (d == nullptr) return fclose(stream) == 0 ? 0 : -1;
    int rc = fclose(stream) == 0 ? 0 : -1;
    d->stream = nullptr;  // closed, whatever happens now; the interrupt needs only the handle
    int err = 0;
    for (size_t attempt = 0; rc == 0 && d->replacing; ++attempt) {
        bool kept = true;
        DWORD error = 0;
        {
            // The name changes in one step, and only now that every byte is written.
            signal_hold hold;
            kept = keep_attributes(*d);
            if (kept && take_name(*d))
                d->replacing = false;  // the file is the header now
            else if (kept)
                error = GetLastError();
        }
        if (!d->replacing) break;
        if (!kept || !busy(error) || attempt == std::size(RETRY_STEPS)) {
            SetLastError(error);
            err = !kept ? EACCES : busy(error) ? EBUSY : win32::last_errno();
            rc = -1;
            break;
        }
        Sleep(RETRY_STEPS[attempt]);
    }
    {
        signal_hold hold;
        if (rc != 0) undo(*d);
        release(*d);
    }
    if (rc != 0 && err != 0) errno = err;
    return rc;
}

int copymode(FILE *from, FILE *to) {
    if (int err = injected("chmod")) {
        errno = err;
        return -1;
    }
    // Read-only is the one permission a Windows file carries. The new file
    // of a "wx" open has no other attribute to keep.
    source *s = source_of(from);
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(to)));
    if (s == nullptr || h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    FILE_BASIC_INFO basic = {};  // times of 0 stay as they are
    basic.FileAttributes = s->attributes & FILE_ATTRIBUTE_READONLY ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    if (SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) return 0;
    errno = win32::last_errno();
    return -1;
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

bool identify(FILE *stream, file_id *id) {
    auto found = opened.find(stream);
    if (found != opened.end()) {
        *id = found->second;
        return true;
    }
    // A console stream whose text goes through the layer is still the console.
    if ((stream == stdout && shown.out) || (stream == stderr && shown.err))
        return win32::identify_handle(shown.console, id);
    int fd = _fileno(stream);
    intptr_t h = fd >= 0 ? _get_osfhandle(fd) : -1;
    return h != -1 && h != -2 && win32::identify_handle(reinterpret_cast<HANDLE>(h), id);
}

void init_console() {
    static bool done = false;
    if (done) return;
    done = true;
    // A standard stream the parent closed is opened on NUL for reading
    // only: no file takes its place, and writing to it fails.
    for (int fd = 0; fd <= 2; ++fd) {
        intptr_t h = _get_osfhandle(fd);
        if (h != -1 && h != -2) continue;
        int null = _open("NUL", _O_RDONLY | _O_BINARY);
        if (null >= 0 && null != fd) {
            _dup2(null, fd);
            _close(null);
        }
    }
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread,
                    THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    bool terminal = _isatty(_fileno(stdout));
    start_console_writer();
    // Standard output keeps "\n" as on every other host: the bytes of a
    // header sent there are the same wherever the tool runs.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    setvbuf(stderr, nullptr, _IONBF, 0);
    // The runtime takes a block size only with a buffer of the caller's.
    static char stdout_block[512];
    if (terminal)
        setvbuf(stdout, nullptr, _IONBF, 0);
    else
        setvbuf(stdout, stdout_block, _IOFBF, sizeof stdout_block);
}

}  // namespace dos
