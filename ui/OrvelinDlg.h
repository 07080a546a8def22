// The console dialog: the program's one working window.
#pragma once

#include "afxwin.h"
#include "image/FrameBitmap.h"
#include "ui/OrvelinImgView.h"
#include "workers/FindThread.h"
#include "workers/SourceRecord.h"

class COrvelinDlg : public CDialogEx {
public:
    COrvelinDlg();
    ~COrvelinDlg() override;

    // Control-enabling rule; always TRUE.
    BOOL UpdateControls();

    // Opens the external view unless it is open; true when a view window
    // exists on return. name is the title (8-bit), or null for the text of
    // the source-name field.
    bool OpenExternView(const char* name);

    BOOL PreTranslateMessage(MSG* pMsg) override;

    // Stop routines of the two workers; harmless at any time, any number of times.
    void StopFindThread();
    void StopReceiveThread();

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;

    afx_msg void OnSysCommand(UINT nID, LPARAM lParam);
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnDestroy();
    afx_msg LRESULT OnSourcesUpdated(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnReceiverEvent(WPARAM wParam, LPARAM lParam);
    afx_msg void OnStartReceiver();
    afx_msg void OnSourceListItemChanged(NMHDR* pNMHDR, LRESULT* pResult);
    afx_msg void OnStopReceiver();
    afx_msg void OnClearLog();
    afx_msg void OnExternView();
    afx_msg void OnKillFocusViewX();
    afx_msg void OnKillFocusViewY();
    afx_msg void OnKillFocusViewW();
    afx_msg void OnKillFocusViewH();
    afx_msg void OnPaint();
    DECLARE_MESSAGE_MAP()

private:
    // Takes a geometry field's text into its member; a new value moves
    // (position) or resizes an open view at once.
    void TakeViewField(int& member, CEdit* edit, bool position);

public:

public:
    // Members are written by the user-interface thread unless a comment says
    // otherwise.
    HICON m_hIcon;
    CRect m_previewRect;  // preview area, client coordinates
    CListCtrl m_sourceList;
    CButton m_startButton;
    CButton m_stopButton;
    CEdit m_sourceNameEdit;
    CListBox m_logList;
    CButton m_activateLogCheck;
    CButton m_externViewCheck;
    CEdit m_editX;
    CEdit m_editY;
    CEdit m_editW;
    CEdit m_editH;
    COrvelinImgView m_view;
    BOOL m_externView;
    int m_viewX;
    int m_viewY;
    int m_viewW;
    int m_viewH;
    DWORD m_pending;  // bit 0 lines pending, bit 1 picture pending; under m_frameLock
    CDC m_memDC;  // made and deleted by the user-interface thread; its handle is read by the receiver worker
    FrameBitmap m_frame;              // written by the receiver worker under m_frameLock
    CArray<CString> m_logLines;       // appended by the receiver worker under m_frameLock
    BOOL m_ndiReady;
    HANDLE m_findThread;
    HANDLE m_findStopEvent;
    HANDLE m_sourcesLock;
    CArray<SourceRecord> m_sources;  // written by the discovery worker under m_sourcesLock
    HANDLE m_recvThread;
    HANDLE m_recvStopEvent;
    HANDLE m_frameLock;
};
