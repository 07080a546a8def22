#include "OrvelinApp.h"

#include <new>

#include "ui/OrvelinDlg.h"

BEGIN_MESSAGE_MAP(COrvelinApp, CWinApp)
    ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

COrvelinApp::COrvelinApp() : CWinApp(nullptr) {
    m_dwRestartManagerSupportFlags = AFX_RESTART_MANAGER_SUPPORT_RESTART;
}

BOOL COrvelinApp::InitInstance() {
    INITCOMMONCONTROLSEX icc;
    icc.dwSize = 8;
    icc.dwICC = ICC_WIN95_CLASSES;
    ::InitCommonControlsEx(&icc);

    CWinApp::InitInstance();

    CShellManager* shellManager = new (std::nothrow) CShellManager;

    CMFCVisualManager::SetDefaultManager(RUNTIME_CLASS(CMFCVisualManagerWindows));

    SetRegistryKey(L"Vom lokalen Anwendungs-Assistenten generierte Anwendungen");

    COrvelinDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();

    if (shellManager != nullptr) delete shellManager;

    ControlBarCleanUp();

    // No message loop of our own: the process ends when the dialog has closed.
    return FALSE;
}
