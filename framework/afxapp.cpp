// Application object, entry point support, shell manager and visual manager.
#include <shlobj.h>

#include "afxwin.h"

namespace {
// Process-wide state: the application object registered by the CWinApp constructor, the resource
// module override, and the chosen visual manager class with its instance, which is created on
// first use.
CWinApp* g_app = nullptr;
HINSTANCE g_resourceModule = nullptr;
const CRuntimeClass* g_visualManagerClass = nullptr;
CMFCVisualManager* g_visualManager = nullptr;
}  // namespace

CShellManager* afxShellManager = nullptr;

CWinApp* AfxGetApp() { return g_app; }

CWnd* AfxGetMainWnd() { return g_app ? g_app->m_pMainWnd : nullptr; }

// With no override, resources come from the executable, which GetModuleHandleW(nullptr) returns.
HINSTANCE AfxGetResourceHandle() { return g_resourceModule ? g_resourceModule : ::GetModuleHandleW(nullptr); }

void AfxSetResourceHandle(HINSTANCE module) { g_resourceModule = module; }

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(const wchar_t* appName) {
    if (appName) m_strAppName = appName;
    // The last CWinApp constructed is the one AfxGetApp returns. The destructor clears the pointer
    // only if it still points to that object.
    g_app = this;
}

CWinApp::~CWinApp() {
    if (g_app == this) g_app = nullptr;
}

BOOL CWinApp::InitInstance() {
    if (m_dwRestartManagerSupportFlags & AFX_RESTART_MANAGER_SUPPORT_RESTART) {
        // Restart only: an empty command line and no recovery callback.
        m_bRestartRegistered = SUCCEEDED(::RegisterApplicationRestart(L"", 0));
    }
    return TRUE;
}

int CWinApp::Run() {
    MSG msg;
    // The loop runs until GetMessageW returns 0 for WM_QUIT or -1 on error. Messages that
    // WalkPreTranslateTree consumes skip translation and dispatch.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (!CWnd::WalkPreTranslateTree(&msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    return ExitInstance();
}

void CWinApp::SetRegistryKey(const wchar_t* key) {
    // Only remembered: the program reads and writes no setting there.
    m_strRegistryKey = key;
}

int AfxWinMain(HINSTANCE instance) {
    CWinApp* app = AfxGetApp();
    if (!app) return -1;
    app->m_hInstance = instance;
    if (app->m_strAppName.IsEmpty()) {
        // No name given: the executable's file name without its extension.
        wchar_t path[MAX_PATH] = {};
        DWORD n = ::GetModuleFileNameW(instance, path, MAX_PATH);
        const wchar_t* name = path;
        // Keeps the part after the last slash or backslash, then cuts at the last dot. For
        // example, C:\apps\viewer.exe gives viewer; a name without a dot stays whole.
        for (DWORD i = 0; i < n; ++i) {
            if (path[i] == L'\\' || path[i] == L'/') name = path + i + 1;
        }
        CString s(name);
        wchar_t* dot = wcsrchr(const_cast<wchar_t*>(s.GetString()), L'.');
        app->m_strAppName = dot ? CString(s.GetString(), static_cast<int>(dot - s.GetString())) : s;
    }
    int code;
    // If InitInstance fails, any main window it already created is destroyed and ExitInstance
    // still runs; its result becomes the exit code.
    if (!app->InitInstance()) {
        if (app->m_pMainWnd && app->m_pMainWnd->m_hWnd) app->m_pMainWnd->DestroyWindow();
        code = app->ExitInstance();
    } else {
        code = app->Run();
    }
    return code;
}

CShellManager::CShellManager() {
    // On failure m_pMalloc is left null, so the destructor skips Release.
    if (FAILED(::SHGetMalloc(&m_pMalloc))) m_pMalloc = nullptr;
    afxShellManager = this;
}

CShellManager::~CShellManager() {
    if (m_pMalloc) m_pMalloc->Release();
    if (afxShellManager == this) afxShellManager = nullptr;
}

IMPLEMENT_DYNCREATE(CMFCVisualManager, CObject)
IMPLEMENT_DYNCREATE(CMFCVisualManagerWindows, CMFCVisualManager)

void CMFCVisualManager::SetDefaultManager(const CRuntimeClass* cls) {
    // A class not derived from CMFCVisualManager is ignored. An accepted class drops the current
    // instance, so the next GetInstance builds the new class.
    if (!cls || !cls->IsDerivedFrom(RUNTIME_CLASS(CMFCVisualManager))) return;
    DestroyInstance();
    g_visualManagerClass = cls;
}

CMFCVisualManager* CMFCVisualManager::GetInstance() {
    if (!g_visualManager) {
        // With no class chosen, the base CMFCVisualManager is created.
        const CRuntimeClass* cls = g_visualManagerClass ? g_visualManagerClass : RUNTIME_CLASS(CMFCVisualManager);
        g_visualManager = static_cast<CMFCVisualManager*>(cls->CreateObject());
    }
    return g_visualManager;
}

void CMFCVisualManager::DestroyInstance() {
    delete g_visualManager;
    g_visualManager = nullptr;
}

const CRuntimeClass* CMFCVisualManager::GetDefaultManagerClass() { return g_visualManagerClass; }

// Deletes the instance and forgets the chosen class, so a later GetInstance falls back to the base
// class.
void ControlBarCleanUp() {
    CMFCVisualManager::DestroyInstance();
    g_visualManagerClass = nullptr;
}
