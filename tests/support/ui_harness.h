// Helpers for tests that drive real windows on the test's own thread.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "afxwin.h"

namespace harness {

// Runs the message loop (with the framework's pre-translation) for ms.
void PumpFor(DWORD ms);
// Runs the message loop until pred() holds or timeout_ms passed; returns pred().
bool PumpUntil(const std::function<bool()>& pred, DWORD timeout_ms);

std::wstring WindowText(HWND hwnd);

// The top-level windows of this thread that are visible and carry this title.
std::vector<HWND> ThreadWindowsTitled(const std::wstring& title);

// Runs `action` once, from a thread timer, the next time a message loop of
// this thread runs (including nested modal loops).
void RunSoon(std::function<void()> action, DWORD delay_ms = 50);

// While it lives, every window that this thread tries to create is counted
// and refused, so code under test that would show one cannot block a test.
class RefuseWindowCreation {
public:
    RefuseWindowCreation();
    ~RefuseWindowCreation();
    RefuseWindowCreation(const RefuseWindowCreation&) = delete;
    RefuseWindowCreation& operator=(const RefuseWindowCreation&) = delete;
    int attempts() const;
};

// The pixel rectangle that the dialog manager gives a control placed at x, y
// with size cx, cy in dialog units: it maps the origin and the size each on
// its own, so the right edge is mapped(x) + mapped(cx), which need not equal
// mapped(x + cx) when the base units do not divide evenly.
RECT MapControlRect(HWND dialog, int x, int y, int cx, int cy);

// Number of handles of this process.
DWORD HandleCount();

// One item of a dialog template as compiled into the resources.
struct TemplateItem {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    int id = 0;
    std::wstring windowClass;  // "Button", "Edit", "Static", "ListBox", ... or the class name
    std::wstring title;        // text; for a resource ordinal "#<number>"
};

struct DialogTemplate {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::wstring caption;
    WORD pointSize = 0;
    WORD weight = 0;
    BYTE italic = 0;
    BYTE charset = 0;
    std::wstring typeface;
    std::vector<TemplateItem> items;
};

// Reads an extended dialog template from the module's resources; false when
// it is missing or not an extended template.
bool LoadDialogTemplate(HMODULE module, int id, DialogTemplate* out);

}  // namespace harness
