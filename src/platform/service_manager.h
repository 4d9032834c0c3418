#pragma once

// The conversation of a service with the service manager that runs it:
// installing and removing its registration, reporting its state, and the
// control requests it receives.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quelm::platform {

// A secret kept off the service's command line. Linux: a credential of the
// systemd unit, which the running service finds under its name in the
// folder $CREDENTIALS_DIRECTORY.
struct TServiceCredential {
  std::string Name;
  std::optional<std::string> Secret;  // stored by the installer where only root reads it
  std::string File;                   // else: the absolute path of a file that holds it
};

struct TServiceRegistration {
  std::string Name;         // the service's name with the manager
  std::string DisplayName;  // what a person sees in lists
  std::string Program;      // full path of the program the manager starts
  std::string Arguments;    // the command-line text after the program, as is
  // What the unit allows; Linux only, the Windows service keeps the
  // manager's defaults.
  std::vector<std::string> WritableFolders;  // absolute; everything else is read-only
  std::string User;                          // the account, a member of video; empty: root
  bool LowPort = false;                      // listens on a port below 1024
  bool AfterDatabase = false;                // starts after the machine's MariaDB or MySQL, if any
  std::vector<TServiceCredential> Credentials;
};

// Whether InstallService hands Credentials to the service apart from its
// command line (Linux). Where it does not (Windows), secrets stay among the
// arguments, which only administrators may read.
bool ServiceCredentialsSupported();

// Registers the service so that it starts with the machine, replacing an
// earlier registration of the same name. Throws std::runtime_error with the
// reason. Linux: a systemd unit "<Name>.service" in the unit folder, its
// secrets in the folder "<Name>.credentials" beside it, then enabled; a
// User must exist and be able to write the WritableFolders and run the
// program. Windows: a service of the service control manager whose launch
// command gets a blank and the arguments appended afterwards (a failure of
// that last step is ignored: the service then starts without them).
void InstallService(const TServiceRegistration& service);
// Stops and removes the registration (and its secrets). Throws
// std::runtime_error.
void UninstallService(const std::string& name);

// The systemd unit text for the service (Linux); each credential's File
// names where it is kept. Throws std::runtime_error for a setting the unit
// cannot hold.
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
