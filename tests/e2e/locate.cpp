// Prints where the running console's controls are on the screen, for the
// smoke test that clicks them with xdotool:
//   dialog L T R B / list L T R B / header L T R B / start L T R B / stop L T R B
// Exits 1 when no console window is there.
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
    if (dlg == nullptr) return 1;
    HWND list = ::GetDlgItem(dlg, 1006);
    Print("dialog", dlg);
    Print("list", list);
    Print("header", list ? ::FindWindowExW(list, nullptr, L"SysHeader32", nullptr) : nullptr);
    Print("start", ::GetDlgItem(dlg, 1007));
    Print("stop", ::GetDlgItem(dlg, 1008));
    std::fflush(stdout);
    return 0;
}
