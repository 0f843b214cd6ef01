// The console on Win32: the standard streams set up as on every host, and
// a console shown its text in UTF-16 by a thread of the layer, so that the
// code page every program in it shares is left as it is.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dos.h"
#include "win32.h"

// The runtime would expand wildcards in the arguments before main; the
// walker expands them itself, by its own rules.
extern "C" int _dowildcard;
int _dowildcard = 0;

namespace dos {
using namespace win32;
namespace {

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
    FILE *dest = nullptr;                   // a destination that is the console, while open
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

}  // namespace

namespace win32 {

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

FILE *console_destination() {
    if (!shown.out && !shown.err) return nullptr;
    int fd = _dup(shown.out ? 1 : 2);
    if (fd < 0) return nullptr;
    _setmode(fd, _O_TEXT);  // CR LF, as any named destination gets
    FILE *fp = _fdopen(fd, "wt");
    if (fp == nullptr) {
        _close(fd);
        return nullptr;
    }
    shown.dest = fp;
    return fp;
}

int close_destination(FILE *fp) {
    if (fp == shown.dest) shown.dest = nullptr;
    return fclose(fp);
}

bool console_behind(FILE *fp, HANDLE *console) {
    if ((fp == stdout && shown.out) || (fp == stderr && shown.err)) {
        *console = shown.console;
        return true;
    }
    return false;
}

}  // namespace win32

namespace {

// At the exit: the streams' writing end is closed, and the thread shows
// the rest before the process goes.
void close_console_writer() {
    // The writing end it holds would keep the thread waiting for more.
    if (shown.dest != nullptr) close_destination(shown.dest);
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

}  // namespace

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
    catch_console_events();
    bool terminal = _isatty(_fileno(stdout));
    start_console_writer();
    // Standard output keeps "\n" as on every other host: the bytes of a
    // header sent there are the same wherever the tool runs.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    buffer_console(terminal);
}

}  // namespace dos
