// The desktop host: runs the server until it is told to stop (Ctrl-C or
// SIGTERM stand in for the tray menu's "Exit") or a client sends command 24.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "capture/FlexCopIoControl.h"
#include "capture/simcard/sim_driver.h"
#include "platform/process_control.h"
#include "server/data.h"
#include "store/dbutils.h"
#include "store/log_file.h"

namespace {

constexpr const char* kApplicationName = "QUELM server (win32 application mode)";
constexpr const char* kBuildDateText = "Build date: 15.01.2006";
// Command 24 gives the card thread this long before the application ends.
constexpr std::chrono::milliseconds kCloseDelay{300};

}  // namespace

int main(int argc, char* argv[]) {
  using namespace quelm;
  platform::BlockStopSignals();
  RotateLog();
  try {
    ParseCommandLine(argc, argv);
    simcard::StartFlexCopDriver();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  platform::RaiseProcessPriority();

  SetBanner(std::string(kApplicationName) + "\r\n" + kBuildDateText);
  WriteLog(std::string(kApplicationName) + ". " + kBuildDateText);

  std::atomic<bool> closeRequested{false};
  THostHooks hooks;
  hooks.Reboot = [&closeRequested] {
    // This host closes instead of rebooting the machine.
    if (auto* controller = ControllerModule()) controller->CloseCardThread();
    std::this_thread::sleep_for(kCloseDelay);
    closeRequested = true;
  };

  int status = 0;
  try {
    TControllerModule controller(hooks);
    SetControllerModule(&controller);
    std::fprintf(stderr, "QUELM server running on TCP port %u; Ctrl-C stops it.\n", controller.Port());
    platform::WaitForStop([&] { return closeRequested.load(); });
    SetControllerModule(nullptr);
  } catch (const std::exception& e) {
    // A failed start reports its reason and fails, unlike a clean stop.
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  DiscoverFlexCopDevices(nullptr);  // closes every handle still open
  FinalizeSettings();
  return status;
}
