#include "platform/service_manager.h"

#include <windows.h>
// Needs the declarations of windows.h first.
#include <tlhelp32.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace quelm::platform {
namespace {

// The requests from the manager's handler (or Ctrl-C) to the service's
// thread, which takes them one at a time.
std::mutex requestsLock;
std::condition_variable requestsChanged;
std::deque<TServiceControl> requests;

void Post(TServiceControl control) {
  {
    std::lock_guard lock(requestsLock);
    requests.push_back(control);
  }
  requestsChanged.notify_one();
}

// Set only while the manager runs the service.
SERVICE_STATUS_HANDLE statusHandle = nullptr;
std::mutex statusLock;
SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, NO_ERROR, 0, 0, 0};

void SetState(DWORD state, DWORD exitCode = NO_ERROR) {
  std::lock_guard lock(statusLock);
  if (statusHandle == nullptr) return;
  status.dwCurrentState = state;
  const bool steady = state == SERVICE_RUNNING || state == SERVICE_PAUSED;
  status.dwControlsAccepted =
      steady ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exitCode == NO_ERROR ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = exitCode;
  status.dwCheckPoint = steady || state == SERVICE_STOPPED ? 0 : status.dwCheckPoint + 1;
  // Starting, pausing and stopping the server takes a few seconds at most.
  status.dwWaitHint = steady || state == SERVICE_STOPPED ? 0 : 30000;
  ::SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI HandleControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: Post(TServiceControl::Stop); return NO_ERROR;
    case SERVICE_CONTROL_PAUSE: Post(TServiceControl::Pause); return NO_ERROR;
    case SERVICE_CONTROL_CONTINUE: Post(TServiceControl::Continue); return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

BOOL WINAPI HandleConsole(DWORD) {
  Post(TServiceControl::Stop);
  return TRUE;
}

const std::function<int()>* serviceBody = nullptr;
int serviceExitCode = 0;

void WINAPI ServiceMain(DWORD, char** names) {
  // The service's own name comes first; the manager ignores it for a
  // service alone in its process, but the handler wants one.
  statusHandle =
      ::RegisterServiceCtrlHandlerExA(names != nullptr && names[0] != nullptr ? names[0] : "", HandleControl, nullptr);
  if (statusHandle == nullptr) {
    serviceExitCode = 1;
    return;
  }
  SetState(SERVICE_START_PENDING);
  serviceExitCode = (*serviceBody)();
  SetState(SERVICE_STOPPED, static_cast<DWORD>(serviceExitCode));
}

// Whether the service control manager started this process. Windows'
// dispatcher refuses a process it did not start at once, but Wine's waits
// for a manager that never comes, so it is asked only for the manager's own.
bool StartedByManager() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return true;
  std::vector<PROCESSENTRY32> processes;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (bool more = ::Process32First(snapshot, &entry); more; more = ::Process32Next(snapshot, &entry))
    processes.push_back(entry);
  ::CloseHandle(snapshot);
  DWORD parent = 0;
  for (const auto& process : processes)
    if (process.th32ProcessID == ::GetCurrentProcessId()) parent = process.th32ParentProcessID;
  for (const auto& process : processes)
    if (process.th32ProcessID == parent) {
      const char* name = std::strrchr(process.szExeFile, '\\');
      return ::_stricmp(name != nullptr ? name + 1 : process.szExeFile, "services.exe") == 0;
    }
  return false;
}

}  // namespace

int RunAsService(const std::function<int()>& body) {
  if (!StartedByManager()) return body();
  serviceBody = &body;
  char anyName[] = "";
  SERVICE_TABLE_ENTRYA table[] = {{anyName, ServiceMain}, {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherA(table)) return serviceExitCode;
  return body();
}

void ReportServiceState(TServiceState state) {
  switch (state) {
    case TServiceState::Running: SetState(SERVICE_RUNNING); break;
    case TServiceState::Paused: SetState(SERVICE_PAUSED); break;
    case TServiceState::Stopping: SetState(SERVICE_STOP_PENDING); break;
  }
}

void BlockServiceControls() { ::SetConsoleCtrlHandler(HandleConsole, TRUE); }

TServiceControl WaitForServiceControl() {
  std::unique_lock lock(requestsLock);
  requestsChanged.wait(lock, [] { return !requests.empty(); });
  const TServiceControl control = requests.front();
  requests.pop_front();
  return control;
}

}  // namespace quelm::platform
