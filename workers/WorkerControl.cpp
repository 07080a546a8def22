/*
 * Creates the stop and lock events and the thread of a worker, and ends a worker by signalling,
 * waiting, terminating as a last resort and closing its handles.
 */
#include "workers/WorkerControl.h"

#include <process.h>

namespace workers {

HANDLE CreateStopEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

HANDLE CreateLockEvent() { return ::CreateEventW(nullptr, FALSE, TRUE, nullptr); }

HANDLE StartThread(unsigned(__stdcall* proc)(void*), void* argument) {
    uintptr_t h = ::_beginthreadex(nullptr, 0, proc, argument, 0, nullptr);
    if (h == 0 || h == static_cast<uintptr_t>(-1)) return nullptr;
    return reinterpret_cast<HANDLE>(h);
}

void StopWorker(HANDLE& thread, HANDLE& stopEvent, HANDLE& lock) {
    if (thread) {
        DWORD code = 0;
        // A failed exit-code query counts as running, so the thread is still signalled and waited
        // for.
        bool running = !::GetExitCodeThread(thread, &code) || code == STILL_ACTIVE;
        if (running) {
            if (stopEvent) ::SetEvent(stopEvent);
            if (::WaitForSingleObject(thread, kStopWaitMs) != WAIT_OBJECT_0) {
                ::TerminateThread(thread, kExitTerminated);
            }
        }
        ::CloseHandle(thread);
        thread = nullptr;
    }
    // Events are closed even when the thread slot was already null.
    if (stopEvent) ::CloseHandle(stopEvent);
    if (lock) ::CloseHandle(lock);
    thread = nullptr;
    stopEvent = nullptr;
    lock = nullptr;
}

}  // namespace workers
