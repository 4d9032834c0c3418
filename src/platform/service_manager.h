#pragma once

// The conversation of a service with the service manager that runs it:
// installing and removing its registration, reporting its state, and the
// control requests it receives.

#include <functional>
#include <string>

namespace quelm::platform {

struct TServiceRegistration {
  std::string Name;         // the service's name with the manager
  std::string DisplayName;  // what a person sees in lists
  std::string Program;      // full path of the program the manager starts
  std::string Arguments;    // the command-line text after the program, as is
};

// Registers the service so that it starts with the machine, replacing an
// earlier registration of the same name. Throws std::runtime_error with the
// reason. Linux: a systemd unit "<Name>.service" in the unit folder, then
// enabled. Windows: a service of the service control manager whose launch
// command gets a blank and the arguments appended afterwards (a failure of
// that last step is ignored: the service then starts without them).
void InstallService(const TServiceRegistration& service);
// Stops and removes the registration. Throws std::runtime_error.
void UninstallService(const std::string& name);

// The systemd unit text for the service (Linux).
std::string ServiceUnitText(const TServiceRegistration& service);

// Runs `body`, the service's whole life, and returns its exit status.
// Windows: the manager's dispatcher owns the calling (main) thread and
// `body` runs on the service's own thread; a program started from a console
// instead runs `body` at once. Linux: runs `body`.
int RunAsService(const std::function<int()>& body);

enum class TServiceState { Running, Paused, Stopping };
// Tells the manager the service's state; nothing happens when the process
// was not started by a manager.
void ReportServiceState(TServiceState state);

enum class TServiceControl { Stop, Pause, Continue };
// Blocks the control signals in the calling thread and every thread it
// starts afterwards, so that only WaitForServiceControl sees them. Call
// first in main.
void BlockServiceControls();
// Waits for the manager's next request. Linux: SIGTERM or SIGINT stop,
// SIGUSR1 pauses, SIGUSR2 continues. Windows: the manager's stop, shutdown,
// pause and continue; Ctrl-C stops a program run from a console.
TServiceControl WaitForServiceControl();

}  // namespace quelm::platform
