#include "platform/process_control.h"

#include <windows.h>

#include <atomic>

namespace quelm::platform {
namespace {

std::atomic<bool> stopAsked{false};

// Ctrl-C, Ctrl-Break, closing the console, logoff and shutdown all ask the
// program to stop; the handler runs on a thread of the system's.
BOOL WINAPI AskStop(DWORD) {
  stopAsked = true;
  return TRUE;
}

}  // namespace

void RaiseProcessPriority() { (void)::SetPriorityClass(::GetCurrentProcess(), HIGH_PRIORITY_CLASS); }

void BlockStopSignals() { ::SetConsoleCtrlHandler(AskStop, TRUE); }

void WaitForStop(const std::function<bool()>& stopRequested) {
  while (!stopRequested()) {
    if (stopAsked) return;
    ::Sleep(200);
  }
}

}  // namespace quelm::platform
