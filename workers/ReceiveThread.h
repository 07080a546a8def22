// The receiver worker: runs one receiver of the NDI runtime for one source,
// reports its start through a two-event handshake, then captures frames until
// it is told to stop.
#pragma once

#include <windows.h>

#include "workers/SourceRecord.h"

class COrvelinDlg;

// The block the starter hands to the worker. The worker reads it only before
// it sets one of the handshake events.
struct ReceiverThreadParams {
    SourceRecord source;    // a copy taken under the sources lock; only the name is used
    COrvelinDlg* pOwner;    // the dialog that owns the receiver
    HANDLE hHandshake[2];   // [0] connected, [1] failed; manual reset, made by the starter
};

// Thread procedure for _beginthreadex; the argument is a ReceiverThreadParams.
unsigned __stdcall ReceiveThreadProc(void* param);
