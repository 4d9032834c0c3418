#include "platform/tray_icon.h"

#include <windows.h>
// Needs the declarations of windows.h first.
#include <shellapi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quelm::platform {
namespace {

constexpr const char* kWindowClass = "TMainForm";
constexpr const char* kCaption = "MainForm";
constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kIconId = 1;
constexpr UINT kExitCommand = 1;
constexpr UINT_PTR kStopTimer = 1;

HWND mainWindow = nullptr;
UINT taskbarCreated = 0;

struct TLoopState {
  const TTrayIconSettings* Settings = nullptr;
  const std::function<bool()>* StopRequested = nullptr;
  HICON Icon = nullptr;
};
TLoopState loop;

// The program's picture, drawn here: an orange dish with its feed arm and
// the satellite beside it, on a clear background.
HICON CreateProgramIcon() {
  constexpr int kSize = 32;
  std::vector<uint32_t> colour(kSize * kSize, 0);  // 0xAARRGGBB
  std::vector<uint8_t> mask(kSize * kSize / 8, 0xFF);
  const auto distanceToArm = [](double x, double y) {
    // The arm runs from the dish's middle down to its rim.
    const double ax = 13.0, ay = 16.0, bx = 21.0, by = 25.0;
    const double t = std::clamp(
        ((x - ax) * (bx - ax) + (y - ay) * (by - ay)) / ((bx - ax) * (bx - ax) + (by - ay) * (by - ay)), 0.0, 1.0);
    return std::hypot(x - (ax + t * (bx - ax)), y - (ay + t * (by - ay)));
  };
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      uint32_t pixel = 0;
      if (std::hypot(px - 26.5, py - 4.5) <= 3.2) pixel = 0xFF28283C;
      if (std::hypot(px - 14.0, py - 19.0) <= 12.0) pixel = distanceToArm(px, py) <= 1.2 ? 0xFF28283C : 0xFFFF7800;
      colour[y * kSize + x] = pixel;
      if (pixel != 0) mask[(y * kSize + x) / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
    }
  }
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = ::CreateBitmap(kSize, kSize, 1, 32, colour.data());
  info.hbmMask = ::CreateBitmap(kSize, kSize, 1, 1, mask.data());
  HICON icon = info.hbmColor != nullptr && info.hbmMask != nullptr ? ::CreateIconIndirect(&info) : nullptr;
  if (info.hbmColor != nullptr) ::DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) ::DeleteObject(info.hbmMask);
  return icon;
}

NOTIFYICONDATAA IconData(HWND window) {
  NOTIFYICONDATAA data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kIconId;
  return data;
}

void AddIcon(HWND window) {
  NOTIFYICONDATAA data = IconData(window);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kIconMessage;
  data.hIcon = loop.Icon;
  std::strncpy(data.szTip, loop.Settings->Hint.c_str(), sizeof data.szTip - 1);
  ::Shell_NotifyIconA(NIM_ADD, &data);
}

void ShowMenu(HWND window) {
  HMENU menu = ::CreatePopupMenu();
  ::AppendMenuA(menu, MF_STRING, kExitCommand, loop.Settings->ItemCaption.c_str());
  POINT at{};
  ::GetCursorPos(&at);
  // Without the foreground the menu would not close when clicked beside.
  ::SetForegroundWindow(window);
  const UINT chosen =
      ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, window, nullptr);
  ::PostMessageA(window, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
  if (chosen == kExitCommand) ::PostMessageA(window, WM_CLOSE, 0, 0);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kIconMessage) {
    if (LOWORD(lParam) == WM_RBUTTONUP) ShowMenu(window);
    return 0;
  }
  // A restarted shell has lost every icon.
  if (message == taskbarCreated && taskbarCreated != 0 && loop.Icon != nullptr) {
    AddIcon(window);
    return 0;
  }
  switch (message) {
    case WM_TIMER:
      if (wParam == kStopTimer && (*loop.StopRequested)()) ::PostMessageA(window, WM_CLOSE, 0, 0);
      return 0;
    case WM_CLOSE: ::DestroyWindow(window); return 0;
    case WM_DESTROY: {
      NOTIFYICONDATAA data = IconData(window);
      ::Shell_NotifyIconA(NIM_DELETE, &data);
      ::PostQuitMessage(0);
      return 0;
    }
    default: return ::DefWindowProcA(window, message, wParam, lParam);
  }
}

// Ctrl-C and the console's close arrive on a thread of the system's.
BOOL WINAPI CloseOnConsoleStop(DWORD) {
  if (mainWindow == nullptr) return FALSE;
  ::PostMessageA(mainWindow, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

// The main window is made here, hidden: a desktop that refuses it has no
// room for an icon either.
bool OpenDesktopSession() {
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = ::GetModuleHandleA(nullptr);
  windowClass.lpszClassName = kWindowClass;
  if (::RegisterClassA(&windowClass) == 0) return false;
  mainWindow = ::CreateWindowExA(0, kWindowClass, kCaption, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, windowClass.hInstance, nullptr);
  if (mainWindow == nullptr) return false;
  taskbarCreated = ::RegisterWindowMessageA("TaskbarCreated");
  ::SetConsoleCtrlHandler(CloseOnConsoleStop, TRUE);
  return true;
}

void RunTrayIcon(const TTrayIconSettings& settings, const std::function<bool()>& stopRequested) {
  if (mainWindow == nullptr) return;
  loop.Settings = &settings;
  loop.StopRequested = &stopRequested;
  loop.Icon = CreateProgramIcon();
  AddIcon(mainWindow);
  ::SetTimer(mainWindow, kStopTimer, 200, nullptr);
  MSG message;
  while (::GetMessageA(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageA(&message);
  }
  mainWindow = nullptr;
  if (loop.Icon != nullptr) ::DestroyIcon(loop.Icon);
  loop = {};
}

}  // namespace quelm::platform
