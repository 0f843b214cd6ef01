// A run that has begun to exit, interrupted then: the layer's console
// handler is in place, and the last handler of the exit (after the
// layer's own) sends Ctrl+C to this process as the console does and waits
// for it to be handled. The interrupt must let the exit go on: the status
// is this program's own, 0, not Ctrl+C's.
#include <windows.h>

#include <cstdlib>

#include "dos.h"

namespace {

void interrupt_and_wait() {
    auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
    if (routine == nullptr) _exit(77);
    HANDLE t = CreateThread(nullptr, 0, routine, reinterpret_cast<void *>(static_cast<uintptr_t>(CTRL_C_EVENT)), 0,
                            nullptr);
    if (t == nullptr) _exit(3);
    if (WaitForSingleObject(t, 10000) != WAIT_OBJECT_0) _exit(4);
    CloseHandle(t);
}

}  // namespace

int main() {
    atexit(interrupt_and_wait);  // before the layer's, so it runs after them
    dos::init_console();
    return 0;
}
