// The compiled resources: dialog templates, strings, icon, version block,
// layout record and manifest, read back from the test program's own module,
// which carries the same resource script as orvelin.exe.
#include <gtest/gtest.h>

#include <string>

#include "resource.h"
#include "support/ui_harness.h"

using harness::DialogTemplate;
using harness::TemplateItem;

namespace {

constexpr DWORD kChildVisible = WS_CHILD | WS_VISIBLE;

struct ItemCase {
    int id;
    const wchar_t* cls;
    const wchar_t* text;
    short x, y, cx, cy;
    DWORD style;  // without WS_CHILD | WS_VISIBLE
};

void ExpectItems(const DialogTemplate& t, const ItemCase* cases, size_t n) {
    ASSERT_EQ(t.items.size(), n);
    for (size_t i = 0; i < n; ++i) {
        const TemplateItem& it = t.items[i];
        const ItemCase& c = cases[i];
        SCOPED_TRACE("item " + std::to_string(i + 1));
        EXPECT_EQ(it.id, c.id);
        EXPECT_EQ(_wcsicmp(it.windowClass.c_str(), c.cls), 0) << "class";
        EXPECT_EQ(it.title, c.text);
        EXPECT_EQ(it.x, c.x);
        EXPECT_EQ(it.y, c.y);
        EXPECT_EQ(it.cx, c.cx);
        EXPECT_EQ(it.cy, c.cy);
        EXPECT_EQ(it.style, c.style | kChildVisible) << std::hex << it.style;
        EXPECT_EQ(it.exStyle, 0u);
    }
}

}  // namespace

TEST(Resources, ConsoleDialogTemplate) {
    DialogTemplate t;
    ASSERT_TRUE(harness::LoadDialogTemplate(::GetModuleHandleW(nullptr), IDD_ORVELIN_DIALOG, &t));
    EXPECT_EQ(t.style, 0x90CE0048u);
    EXPECT_EQ(t.exStyle, static_cast<DWORD>(WS_EX_APPWINDOW));
    EXPECT_EQ(t.x, 0);
    EXPECT_EQ(t.y, 0);
    EXPECT_EQ(t.cx, 735);
    EXPECT_EQ(t.cy, 310);
    EXPECT_EQ(t.caption, L"Orvelin Test Tool");
    EXPECT_EQ(t.typeface, L"MS Shell Dlg");
    EXPECT_EQ(t.pointSize, 8);
    EXPECT_EQ(t.weight, FW_NORMAL);
    EXPECT_EQ(t.italic, 0);
    EXPECT_EQ(t.charset, DEFAULT_CHARSET);

    const DWORD fieldStyle = ES_RIGHT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;
    const ItemCase items[] = {
        {IDOK, L"Button", L"&Close", 121, 289, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
        {IDC_PREVIEW, L"Static", L"", 322, 7, 406, 296, SS_LEFT | WS_BORDER | WS_GROUP},
        {IDC_SOURCE_NAME, L"Edit", L"", 132, 103, 172, 16, ES_LEFT | ES_AUTOHSCROLL | ES_READONLY | WS_BORDER | WS_TABSTOP},
        {IDC_SOURCE_LIST, L"SysListView32", L"", 7, 19, 302, 75,
         LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_ALIGNLEFT | WS_BORDER | WS_TABSTOP | WS_DISABLED},
        {IDC_START_RECEIVER, L"Button", L"Start Receiver", 11, 102, 56, 16, BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED},
        {IDC_STOP_RECEIVER, L"Button", L"Stop Receiver", 71, 102, 56, 16, BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED},
        {IDC_LOG_LIST, L"ListBox", L"", 7, 159, 302, 109,
         LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_HSCROLL | WS_BORDER | WS_TABSTOP},
        {-1, L"Static", L"Found NDI sources: ", 11, 7, 65, 8, SS_LEFT | SS_CENTERIMAGE | WS_GROUP},
        {-1, L"Static", L"Receiver log: ", 11, 146, 45, 8, SS_LEFT | SS_CENTERIMAGE | WS_GROUP},
        {IDC_CLEAR_LOG, L"Button", L"Clear Log", 11, 272, 48, 16, BS_PUSHBUTTON | WS_TABSTOP},
        {IDC_ACTIVATE_LOG, L"Button", L"Activate log", 11, 292, 54, 10, BS_AUTOCHECKBOX | WS_TABSTOP},
        {IDC_EXTERN_VIEW, L"Button", L"Extern view", 11, 124, 54, 10, BS_AUTOCHECKBOX | WS_TABSTOP},
        {-1, L"Static", L"X = ", 75, 126, 14, 8, SS_LEFT | WS_GROUP},
        {IDC_VIEW_X, L"Edit", L"", 91, 124, 32, 12, fieldStyle},
        {-1, L"Static", L"Y = ", 131, 126, 14, 8, SS_LEFT | WS_GROUP},
        {IDC_VIEW_Y, L"Edit", L"", 147, 124, 32, 12, fieldStyle},
        {-1, L"Static", L"W = ", 186, 126, 17, 8, SS_LEFT | WS_GROUP},
        {IDC_VIEW_W, L"Edit", L"", 206, 124, 32, 12, fieldStyle},
        {-1, L"Static", L"H = ", 246, 126, 15, 8, SS_LEFT | WS_GROUP},
        {IDC_VIEW_H, L"Edit", L"", 264, 124, 32, 12, fieldStyle},
    };
    ExpectItems(t, items, sizeof(items) / sizeof(items[0]));
}

TEST(Resources, AboutBoxTemplate) {
    DialogTemplate t;
    ASSERT_TRUE(harness::LoadDialogTemplate(::GetModuleHandleW(nullptr), IDD_ABOUTBOX, &t));
    EXPECT_EQ(t.style, 0x80C800C8u);
    EXPECT_EQ(t.exStyle, 0u);
    EXPECT_EQ(t.cx, 170);
    EXPECT_EQ(t.cy, 62);
    EXPECT_EQ(t.caption, L"Informationen zu Orvelin");
    EXPECT_EQ(t.typeface, L"MS Shell Dlg");
    EXPECT_EQ(t.pointSize, 8);
    ASSERT_EQ(t.items.size(), 4u);
    EXPECT_EQ(t.items[0].title, L"#128");  // the application icon
    EXPECT_EQ(t.items[0].style, static_cast<DWORD>(SS_ICON | kChildVisible));
    EXPECT_EQ(t.items[0].x, 14);
    EXPECT_EQ(t.items[0].cx, 21);
    EXPECT_EQ(t.items[0].cy, 20);
    EXPECT_EQ(t.items[1].title, L"Orvelin, Version 1.0");
    EXPECT_EQ(t.items[1].style, static_cast<DWORD>(SS_LEFT | SS_NOPREFIX | WS_GROUP | kChildVisible));
    EXPECT_EQ(t.items[1].x, 42);
    EXPECT_EQ(t.items[1].cx, 114);
    EXPECT_EQ(t.items[2].y, 26);
    EXPECT_EQ(t.items[2].style, static_cast<DWORD>(SS_LEFT | WS_GROUP | kChildVisible));
    EXPECT_EQ(t.items[3].id, IDOK);
    EXPECT_EQ(t.items[3].title, L"OK");
    EXPECT_EQ(t.items[3].style, static_cast<DWORD>(BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP | kChildVisible));
    EXPECT_EQ(t.items[3].x, 113);
    EXPECT_EQ(t.items[3].y, 41);
    EXPECT_EQ(t.items[3].cx, 50);
    EXPECT_EQ(t.items[3].cy, 14);
}

TEST(Resources, AboutStringAndLanguage) {
    const wchar_t* text = nullptr;
    int n = ::LoadStringW(::GetModuleHandleW(nullptr), IDS_ABOUTBOX, reinterpret_cast<LPWSTR>(&text), 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::wstring(text, static_cast<size_t>(n)), L"&Informationen zu Orvelin...");
    const WORD german = MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN);
    EXPECT_EQ(german, 0x0407);
    HMODULE self = ::GetModuleHandleW(nullptr);
    EXPECT_NE(::FindResourceExW(self, MAKEINTRESOURCEW(5), MAKEINTRESOURCEW(IDD_ORVELIN_DIALOG), german), nullptr);
    EXPECT_NE(::FindResourceExW(self, MAKEINTRESOURCEW(5), MAKEINTRESOURCEW(IDD_ABOUTBOX), german), nullptr);
    EXPECT_NE(::FindResourceExW(self, MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(IDR_MAINFRAME), german), nullptr);
}

TEST(Resources, DialogLayoutRecordIsOneZeroWord) {
    HMODULE self = ::GetModuleHandleW(nullptr);
    HRSRC res = ::FindResourceW(self, MAKEINTRESOURCEW(IDD_ORVELIN_DIALOG), L"AFX_DIALOG_LAYOUT");
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(::SizeofResource(self, res), 2u);
    const WORD* data = static_cast<const WORD*>(::LockResource(::LoadResource(self, res)));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 0);
}

TEST(Resources, IconIsOne64By64ImageOf24Bits) {
    HMODULE self = ::GetModuleHandleW(nullptr);
    HRSRC res = ::FindResourceW(self, MAKEINTRESOURCEW(IDR_MAINFRAME), MAKEINTRESOURCEW(14));  // group icon
    ASSERT_NE(res, nullptr);
    const BYTE* dir = static_cast<const BYTE*>(::LockResource(::LoadResource(self, res)));
    ASSERT_NE(dir, nullptr);
    WORD count;
    memcpy(&count, dir + 4, 2);
    ASSERT_EQ(count, 1);
    const BYTE* entry = dir + 6;
    EXPECT_EQ(entry[0], 64);  // width
    EXPECT_EQ(entry[1], 64);  // height
    WORD bits;
    memcpy(&bits, entry + 6, 2);
    EXPECT_EQ(bits, 24);
    HICON icon = ::LoadIconW(self, MAKEINTRESOURCEW(IDR_MAINFRAME));
    EXPECT_NE(icon, nullptr);
}

TEST(Resources, VersionBlock) {
    wchar_t path[MAX_PATH];
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    DWORD handle = 0;
    DWORD size = ::GetFileVersionInfoSizeW(path, &handle);
    ASSERT_GT(size, 0u);
    std::string block(size, '\0');
    ASSERT_TRUE(::GetFileVersionInfoW(path, 0, size, &block[0]));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(fixed->dwFileFlags, 0u);
    EXPECT_EQ(fixed->dwFileOS, 0x40004u);
    EXPECT_EQ(fixed->dwFileType, 1u);
    EXPECT_EQ(fixed->dwFileSubtype, 0u);

    struct {
        const wchar_t* key;
        const wchar_t* value;
    } strings[] = {{L"FileDescription", L"Orvelin"}, {L"FileVersion", L"1.0.0.1"}, {L"ProductVersion", L"1.0.0.1"},
                   {L"InternalName", L"orvelin.exe"}, {L"OriginalFilename", L"orvelin.exe"}};
    for (const auto& s : strings) {
        wchar_t* value = nullptr;
        std::wstring query = std::wstring(L"\\StringFileInfo\\040704B0\\") + s.key;
        ASSERT_TRUE(::VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &len)) << query.size();
        EXPECT_EQ(std::wstring(value), s.value);
    }
    WORD* translation = nullptr;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len));
    ASSERT_GE(len, 4u);
    EXPECT_EQ(translation[0], 0x0407);
    EXPECT_EQ(translation[1], 1200);
}

TEST(Resources, ManifestAsksForCommonControls6AsInvokerAndDpiAware) {
    HMODULE self = ::GetModuleHandleW(nullptr);
    HRSRC res = ::FindResourceExW(self, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_NE(res, nullptr);
    const char* text = static_cast<const char*>(::LockResource(::LoadResource(self, res)));
    std::string manifest(text, ::SizeofResource(self, res));
    for (const char* needle : {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
                               "processorArchitecture=\"amd64\"", "publicKeyToken=\"6595b64144ccf1df\"",
                               "level=\"asInvoker\"", "uiAccess=\"false\"", ">true</dpiAware>"}) {
        EXPECT_NE(manifest.find(needle), std::string::npos) << needle;
    }
}
