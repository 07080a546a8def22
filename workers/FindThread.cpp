#include "workers/FindThread.h"

#include "Processing.NDI.Lib.h"
#include "ui/OrvelinDlg.h"
#include "workers/SourceRecord.h"
#include "workers/WorkerControl.h"

unsigned __stdcall FindThreadProc(void* param) {
    if (param == nullptr) return workers::kExitNoArgument;
    COrvelinDlg* dlg = static_cast<COrvelinDlg*>(param);
    const HANDLE stopEvent = dlg->m_findStopEvent;
    const HANDLE sourcesLock = dlg->m_sourcesLock;

    NDIlib_find_instance_t finder = NDIlib_find_create_v2(nullptr);
    if (finder == nullptr) return workers::kExitNoNdiObject;

    bool changePending = false;
    SourceRecord record;
    for (;;) {
        DWORD stop = ::WaitForSingleObject(stopEvent, 0);
        if (stop != WAIT_TIMEOUT) {
            NDIlib_find_destroy(finder);
            return stop == WAIT_OBJECT_0 ? workers::kExitStopped : workers::kExitStopTestFailed;
        }
        if (!changePending) {
            changePending = NDIlib_find_wait_for_sources(finder, workers::kWorkerWaitMs);
            continue;
        }
        if (::WaitForSingleObject(sourcesLock, workers::kWorkerWaitMs) != WAIT_OBJECT_0) continue;

        uint32_t count = 0;
        const NDIlib_source_t* sources = NDIlib_find_get_current_sources(finder, &count);
        dlg->m_sources.RemoveAll();
        for (uint32_t i = 0; sources != nullptr && i < count; ++i) {
            if (workers::MakeSourceRecord(sources[i].p_ndi_name, sources[i].p_url_address, &record)) {
                dlg->m_sources.Add(record);
            }
        }
        ::SetEvent(sourcesLock);
        ::PostMessageW(dlg->GetSafeHwnd(), WM_SOURCES_UPDATED, 0, 0);
        changePending = false;
    }
}
