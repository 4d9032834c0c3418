#include "platform/service_manager.h"

#include <windows.h>
// Needs the declarations of windows.h first.
#include <sddl.h>

#include <stdexcept>

#include "platform/system_error_win.h"

namespace quelm::platform {
namespace {

// A handle of the service control manager, closed when it goes.
class TServiceHandle {
 public:
  explicit TServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ~TServiceHandle() {
    if (handle_ != nullptr) ::CloseServiceHandle(handle_);
  }
  TServiceHandle(const TServiceHandle&) = delete;
  TServiceHandle& operator=(const TServiceHandle&) = delete;
  SC_HANDLE Get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

[[noreturn]] void Fail(const std::string& what, DWORD error = ::GetLastError()) {
  throw std::runtime_error(what + ": " + SystemErrorText(error));
}

SC_HANDLE OpenManager() {
  SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) Fail("Can't open the service control manager");
  return manager;
}

class TRegistryKey {
 public:
  TRegistryKey(const std::string& path, REGSAM access) {
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~TRegistryKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  TRegistryKey(const TRegistryKey&) = delete;
  TRegistryKey& operator=(const TRegistryKey&) = delete;
  HKEY Get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// The options may hold the database password, and a service's key is
// readable by every user: only the system and administrators keep access.
void RestrictToAdministrators(HKEY key) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)", SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return;
  }
  ::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor);
  ::LocalFree(descriptor);
}

// The launch command the manager wrote, with a blank and the arguments
// appended. The manager is told as well: it keeps its own copy of the
// command, which the registry value alone would not change before the next
// start of the machine. Every failure leaves the command as it was.
void AppendArguments(SC_HANDLE service, const std::string& name, const std::string& arguments) {
  TRegistryKey key("SYSTEM\\CurrentControlSet\\Services\\" + name, KEY_QUERY_VALUE | KEY_SET_VALUE | WRITE_DAC);
  if (key.Get() == nullptr) return;
  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExA(key.Get(), "ImagePath", nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return;
  std::string command(size, '\0');
  if (::RegQueryValueExA(key.Get(), "ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(command.data()), &size) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return;
  }
  command.resize(size);
  while (!command.empty() && command.back() == '\0') command.pop_back();
  command += " " + arguments;
  if (!arguments.empty()) RestrictToAdministrators(key.Get());
  if (!::ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, command.c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
    ::RegSetValueExA(key.Get(), "ImagePath", 0, type, reinterpret_cast<const BYTE*>(command.c_str()),
                     static_cast<DWORD>(command.size() + 1));
  }
}

}  // namespace

// Secrets stay among the options in the launch command, whose key only the
// system and administrators may read.
bool ServiceCredentialsSupported() { return false; }

void InstallService(const TServiceRegistration& service) {
  TServiceHandle manager(OpenManager());
  // Quoted, so that a folder with blanks cannot be read as another program.
  const std::string program = "\"" + service.Program + "\"";
  SC_HANDLE created = ::CreateServiceA(
      manager.Get(), service.Name.c_str(), service.DisplayName.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, program.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (created == nullptr) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_SERVICE_EXISTS) Fail("Can't install the service " + service.Name, error);
    created = ::OpenServiceA(manager.Get(), service.Name.c_str(), SERVICE_CHANGE_CONFIG);
    if (created == nullptr || !::ChangeServiceConfigA(created, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                                      SERVICE_ERROR_NORMAL, program.c_str(), nullptr, nullptr, nullptr,
                                                      nullptr, nullptr, service.DisplayName.c_str())) {
      const DWORD failure = ::GetLastError();
      if (created != nullptr) ::CloseServiceHandle(created);
      Fail("Can't install the service " + service.Name, failure);
    }
  }
  TServiceHandle installed(created);
  AppendArguments(installed.Get(), service.Name, service.Arguments);
}

void UninstallService(const std::string& name) {
  TServiceHandle manager(OpenManager());
  TServiceHandle service(::OpenServiceA(manager.Get(), name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (service.Get() == nullptr) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) throw std::runtime_error("The service " + name + " is not installed");
    Fail("Can't open the service " + name, error);
  }
  // A running service is asked to stop first; it goes once it has.
  SERVICE_STATUS status{};
  ::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
  if (!::DeleteService(service.Get())) Fail("Can't uninstall the service " + name);
}

}  // namespace quelm::platform
