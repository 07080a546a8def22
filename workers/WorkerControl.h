// The thread and lock discipline shared by the two workers.
//
// Each worker has three handles kept by the dialog: the thread, a stop event
// (manual reset, created non-signalled, signalled once to ask the worker to
// end) and a lock event (auto reset, created signalled; a successful wait
// takes it, SetEvent gives it back). A worker waits at most kWorkerWaitMs at a
// time and tests its stop event before every wait.
#pragma once

#include <windows.h>

namespace workers {

constexpr DWORD kWorkerWaitMs = 2500;   // longest single wait of a worker
constexpr DWORD kStopWaitMs = 5000;     // how long a stop routine waits
constexpr DWORD kExitStopped = 0;       // stop event found signalled
constexpr DWORD kExitNoArgument = 5;    // null argument
constexpr DWORD kExitNoNdiObject = 37;  // finder or receiver could not be made
constexpr DWORD kExitTerminated = 76;   // did not end in time, terminated
constexpr DWORD kExitStopTestFailed = 127;

// A manual-reset stop event, non-signalled; null on failure.
HANDLE CreateStopEvent();
// An auto-reset lock event, signalled (free); null on failure.
HANDLE CreateLockEvent();
// Starts a thread with the C runtime; null when the start failed (0 or -1).
HANDLE StartThread(unsigned(__stdcall* proc)(void*), void* argument);

// Ends the worker in the slot: a thread that still runs is asked to stop
// through its stop event, waited for kStopWaitMs and terminated with
// kExitTerminated if it did not end; then every handle of the slot is closed
// and nulled. A slot of nulls is left as it is.
void StopWorker(HANDLE& thread, HANDLE& stopEvent, HANDLE& lock);

}  // namespace workers
