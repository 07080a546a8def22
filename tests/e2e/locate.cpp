// Prints where the running console's controls are on the screen, for the
// smoke test that clicks them with xdotool:
//   dialog / list / header / start / stop / extern / viewx, each "L T R B"
// Exits 1 when no console window is there yet: the dialog's window carries its
// title before its controls are made and before it is shown, so a window that
// is not visible or lacks the list counts as not there.
#include <windows.h>

#include <cstdio>

namespace {
void Print(const char* what, HWND hwnd) {
    RECT r{};
    if (hwnd != nullptr) ::GetWindowRect(hwnd, &r);
    std::printf("%s %ld %ld %ld %ld\n", what, r.left, r.top, r.right, r.bottom);
}
}  // namespace

int main() {
    HWND dlg = ::FindWindowW(nullptr, L"Orvelin Test Tool");
    if (dlg == nullptr || !::IsWindowVisible(dlg)) return 1;
    HWND list = ::GetDlgItem(dlg, 1006);
    if (list == nullptr || ::GetDlgItem(dlg, 1007) == nullptr || ::GetDlgItem(dlg, 1013) == nullptr) return 1;
    RECT lr{};
    if (!::GetWindowRect(list, &lr) || lr.right <= lr.left) return 1;
    Print("dialog", dlg);
    Print("list", list);
    Print("header", list ? ::FindWindowExW(list, nullptr, L"SysHeader32", nullptr) : nullptr);
    Print("start", ::GetDlgItem(dlg, 1007));
    Print("stop", ::GetDlgItem(dlg, 1008));
    Print("extern", ::GetDlgItem(dlg, 1012));
    Print("viewx", ::GetDlgItem(dlg, 1013));
    std::fflush(stdout);
    return 0;
}
