// The discovery worker: keeps the dialog's m_sources equal to what the NDI
// runtime sees and posts WM_SOURCES_UPDATED after each rebuild.
#pragma once

#include <windows.h>

#define WM_SOURCES_UPDATED (WM_USER + 58)
#define WM_RECEIVER_EVENT (WM_USER + 59)

// Thread procedure for _beginthreadex; the argument is the COrvelinDlg.
unsigned __stdcall FindThreadProc(void* dialog);
