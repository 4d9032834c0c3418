#include "server/reboot.h"

#include "store/log_file.h"

namespace quelm {

void RebootMachine(platform::TRebootSystem& system) {
  if (!system.PlatformSupported()) {
    WriteLog("Error: Unknown platform");
    return;
  }
  if (!system.OpenAccess()) {
    WriteLog("Error: Can't open process token");
  } else if (!system.EnableRebootRight()) {
    WriteLog("Error: Can't get SeShutdown privilege");
  }
  // Asked in every case: the system has the last word on the right.
  if (!system.RequestReboot()) WriteLog("Error: Can't reboot");
}

}  // namespace quelm
