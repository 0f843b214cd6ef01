// The end of a run on Win32: the console's interrupt, which arrives on a
// thread of its own and waits there while a signal_hold lasts, and what a
// run that ends without fcommit puts right first, at the interrupt or at
// the exit.
#include <cstdio>
#include <cstdlib>

#include "dos.h"
#include "win32.h"

namespace dos {
using namespace win32;
namespace {

// How many signal_hold objects exist now.
volatile LONG holds = 0;

}  // namespace

signal_hold::signal_hold() { InterlockedIncrement(&holds); }
signal_hold::~signal_hold() { InterlockedDecrement(&holds); }

namespace {

// The thread everything else runs on, which an interrupt stops.
HANDLE main_thread = nullptr;

// Who ends the run: no one yet, an interrupt, or the exit. An interrupt
// must not stop the main thread inside ExitProcess, which ends every
// other thread, the interrupt's among them, and would leave the main one
// stopped for ever; the exit must not go on once an interrupt has begun
// to stop it.
enum : LONG { running, interrupted, exiting };
volatile LONG ending = running;

// The last thing before ExitProcess: the exit has begun, and an interrupt
// from now on lets it end. Where an interrupt came first, it ends the run.
void mark_exiting() {
    if (InterlockedCompareExchange(&ending, exiting, running) != running)
        for (;;) Sleep(INFINITE);
}

// Ctrl+C, Ctrl+Break and the console closing, on a thread of their own.
// The renames under a signal_hold finish first; then the main thread is
// stopped where it is, so that nothing more reaches a destination while
// the disk is put right, and the run ends. What the stopped thread may
// hold (the heap, a stream) is never needed here.
BOOL WINAPI on_console_event(DWORD) {
    if (InterlockedCompareExchange(&ending, interrupted, running) != running)
        return TRUE;  // the run is ending already, or another event ends it
    if (main_thread != nullptr)
        for (;;) {
            while (holds > 0) Sleep(1);
            SuspendThread(main_thread);
            CONTEXT where;  // a stop is complete only once its context can be read
            where.ContextFlags = CONTEXT_CONTROL;
            GetThreadContext(main_thread, &where);
            if (holds == 0) break;
            ResumeThread(main_thread);  // it had just begun one
        }
    for (destination &d : dests) undo(d);
    for (const own_file &o : owns) remove_own(o);
    wait_shown(1000);
    // Not ExitProcess: it would flush the streams, the destination's too.
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

// The run ends before a destination was committed: its stream is closed
// first, so that the exit's own flush brings nothing back. A "wx" file
// its name still holds goes too.
void drop_uncommitted() {
    for (destination &d : dests)
        if (d.stream != nullptr) {
            fclose(d.stream);
            signal_hold hold;  // an interrupt now would find the handle closed, and perhaps another's
            undo(d);
            release(d);
        }
    signal_hold hold;
    for (own_file &o : owns) {
        remove_own(o);
        o = own_file();
    }
}

}  // namespace

namespace win32 {

slot_table<destination> dests;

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

void guard_destinations() {
    static bool guarded = false;
    if (guarded) return;
    guarded = true;
    init_console();
    atexit(drop_uncommitted);
}

void catch_console_events() {
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread,
                    THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0);
    atexit(mark_exiting);  // the first registered, so the last to run
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace win32
}  // namespace dos
