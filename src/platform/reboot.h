#pragma once

// The steps of asking the machine for a reboot. Each step can fail on its
// own; the caller decides what a failure means and what to log.

namespace quelm::platform {

class TRebootSystem {
 public:
  virtual ~TRebootSystem() = default;
  // Whether this system can be asked for a reboot at all.
  virtual bool PlatformSupported() = 0;
  // Opens the way to the system's power management.
  virtual bool OpenAccess() = 0;
  // Makes sure the process is allowed to reboot the machine.
  virtual bool EnableRebootRight() = 0;
  // Asks for the reboot and returns at once; false when it was refused.
  virtual bool RequestReboot() = 0;
};

// The machine's own power management. Linux: logind over the system bus,
// else the reboot system call when the process may use it. Windows: the
// shutdown privilege of the process's token, then ExitWindowsEx.
TRebootSystem& SystemReboot();

}  // namespace quelm::platform
