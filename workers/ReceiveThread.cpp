#include "workers/ReceiveThread.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Processing.NDI.Lib.h"
#include "ui/OrvelinDlg.h"
#include "workers/FindThread.h"
#include "workers/WorkerControl.h"

namespace {

// The four accepted pixel layouts, compared as 32-bit codes.
const char kAcceptedCodes[17] = "BGRABGRXRGBARGBX";
const int64_t kNoTimestamp = INT64_MAX;

bool IsAcceptedCode(uint32_t fourcc) {
    for (int i = 0; i < 4; ++i) {
        uint32_t code;
        memcpy(&code, kAcceptedCodes + 4 * i, 4);
        if (code == fourcc) return true;
    }
    return false;
}

// Bytes between the starts of two rows as the frame describes them: 0 means
// packed. Returns -1 for a layout the copy cannot read safely.
int64_t RowPitch(const NDIlib_video_frame_v2_t& v) {
    const int64_t packed = static_cast<int64_t>(v.xres) * 4;
    if (v.line_stride_in_bytes == 0) return packed;
    if (v.line_stride_in_bytes < packed) return -1;
    return v.line_stride_in_bytes;
}

struct Worker {
    COrvelinDlg* owner;
    NDIlib_recv_instance_t receiver;
    NDIlib_video_frame_v2_t video;
    int64_t previousTimestamp = kNoTimestamp;
    CString videoLine;
    NDIlib_tally_t tally{true, true};

    void AddLine(const wchar_t* line) {
        owner->m_logLines.Add(CString(line));
        owner->m_pending |= 1;
    }

    // With the frame lock held.
    void HandleVideo() {
        if (previousTimestamp == kNoTimestamp) {
            videoLine.Format(L"new video data  ( %.1i x %.1i )  ( %.1I64i ) ", video.xres, video.yres,
                             static_cast<long long>(video.timecode));
        } else {
            const double interval = static_cast<double>(video.timestamp - previousTimestamp) * 0.0001;
            videoLine.Format(L"new video data  ( %.1i x %.1i )  ( %.1I64i , %.4f ms ) ", video.xres, video.yres,
                             static_cast<long long>(video.timecode), interval);
        }
        previousTimestamp = video.timestamp;
        owner->m_logLines.Add(videoLine);
        owner->m_pending |= 1;

        const int64_t pitch = RowPitch(video);
        if (!IsAcceptedCode(static_cast<uint32_t>(video.FourCC)) || pitch < 0 || video.p_data == nullptr) {
            AddLine(L"unsupported image mode");
            NDIlib_recv_free_video_v2(receiver, &video);
            return;
        }

        FrameBitmap& frame = owner->m_frame;
        const BITMAPINFOHEADER& h = frame.m_bmi.bmiHeader;
        const bool reuse = frame.m_hBitmap != nullptr && h.biWidth == video.xres && h.biHeight < 0 &&
                           -static_cast<int64_t>(h.biHeight) == video.yres && h.biBitCount == 32;
        if (!reuse && frame.Create(owner->m_memDC.GetSafeHdc(), video.xres, video.yres) == 0) {
            AddLine(L"create image buffer failed");
            NDIlib_recv_free_video_v2(receiver, &video);
            return;
        }

        const size_t rowBytes = static_cast<size_t>(video.xres) * 4;
        if (pitch == static_cast<int64_t>(rowBytes)) {
            memcpy(frame.m_pBits, video.p_data, frame.m_bmi.bmiHeader.biSizeImage);
        } else {
            // Rows with padding between them: copy each row on its own.
            for (int y = 0; y < video.yres; ++y) {
                memcpy(frame.m_pBits + rowBytes * static_cast<size_t>(y),
                       video.p_data + static_cast<size_t>(pitch) * static_cast<size_t>(y), rowBytes);
            }
        }
        NDIlib_recv_set_tally(receiver, &tally);
        NDIlib_recv_free_video_v2(receiver, &video);
        owner->m_pending |= 2;
    }

    // With the frame lock held.
    void Handle(int type) {
        switch (type) {
        case NDIlib_frame_type_video:
            HandleVideo();
            break;
        case NDIlib_frame_type_audio:
            AddLine(L"new audio data");
            break;
        case NDIlib_frame_type_metadata:
            AddLine(L"new meta data");
            break;
        case NDIlib_frame_type_error:
            AddLine(L"an error occurs");
            break;
        case NDIlib_frame_type_status_change:
            AddLine(L"status changed detected");
            break;
        default:
            AddLine(L"unknown data received");
            break;
        }
    }
};

}  // namespace

unsigned __stdcall ReceiveThreadProc(void* param) {
    if (param == nullptr) return workers::kExitNoArgument;
    ReceiverThreadParams* params = static_cast<ReceiverThreadParams*>(param);
    Worker w;
    w.owner = params->pOwner;
    const HANDLE stopEvent = w.owner->m_recvStopEvent;
    const HANDLE frameLock = w.owner->m_frameLock;
    const SourceRecord source = params->source;

    NDIlib_recv_create_v3_t settings;
    memset(&settings, 0, sizeof(settings));
    settings.source_to_connect_to.p_ndi_name = nullptr;
    settings.source_to_connect_to.p_url_address = nullptr;
    settings.color_format = NDIlib_recv_color_format_BGRX_BGRA;
    settings.bandwidth = NDIlib_recv_bandwidth_highest;
    settings.allow_video_fields = false;
    settings.p_ndi_recv_name = nullptr;
    w.receiver = NDIlib_recv_create_v3(&settings);
    if (w.receiver == nullptr) {
        ::SetEvent(params->hHandshake[1]);
        return workers::kExitNoNdiObject;
    }

    NDIlib_source_t connectTo;
    connectTo.p_ndi_name = source.name;
    connectTo.p_url_address = nullptr;
    NDIlib_recv_connect(w.receiver, &connectTo);

    ::SetEvent(params->hHandshake[0]);
    params = nullptr;  // may be gone from here on

    memset(&w.video, 0, sizeof(w.video));
    int held = NDIlib_frame_type_none;
    DWORD poll;
    while ((poll = ::WaitForSingleObject(stopEvent, 0)) == WAIT_TIMEOUT) {
        if (held == NDIlib_frame_type_none) {
            held = NDIlib_recv_capture_v2(w.receiver, &w.video, nullptr, nullptr, workers::kWorkerWaitMs);
        } else if (::WaitForSingleObject(frameLock, workers::kWorkerWaitMs) == WAIT_OBJECT_0) {
            w.Handle(held);
            ::SetEvent(frameLock);
            ::PostMessageW(w.owner->GetSafeHwnd(), WM_RECEIVER_EVENT, static_cast<WPARAM>(static_cast<INT_PTR>(held)), 0);
            held = NDIlib_frame_type_none;
        }
    }
    const unsigned code = poll == WAIT_OBJECT_0 ? workers::kExitStopped : workers::kExitStopTestFailed;
    if (held == NDIlib_frame_type_video) NDIlib_recv_free_video_v2(w.receiver, &w.video);
    NDIlib_recv_destroy(w.receiver);
    return code;
}
