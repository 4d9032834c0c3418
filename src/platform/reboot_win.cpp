#include "platform/reboot.h"

#include <windows.h>

namespace quelm::platform {
namespace {

class TWindowsReboot final : public TRebootSystem {
 public:
  ~TWindowsReboot() override {
    if (token_ != nullptr) ::CloseHandle(token_);
  }

  // Only the NT family knows privileges and reboot reasons.
  bool PlatformSupported() override {
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    return ::GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT;
  }

  bool OpenAccess() override {
    if (token_ == nullptr &&
        !::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token_)) {
      token_ = nullptr;
    }
    return token_ != nullptr;
  }

  // A service's token holds the privilege disabled; it must be switched on.
  bool EnableRebootRight() override {
    if (token_ == nullptr) return false;
    TOKEN_PRIVILEGES privileges{};
    if (!::LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid)) return false;
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // The result of the call itself says nothing about a privilege the token
    // lacks; that shows in the last error.
    return ::AdjustTokenPrivileges(token_, FALSE, &privileges, 0, nullptr, nullptr) &&
           ::GetLastError() == ERROR_SUCCESS;
  }

  bool RequestReboot() override {
    return ::ExitWindowsEx(EWX_REBOOT, SHTDN_REASON_MINOR_MAINTENANCE | SHTDN_REASON_FLAG_PLANNED);
  }

 private:
  HANDLE token_ = nullptr;
};

}  // namespace

TRebootSystem& SystemReboot() {
  static TWindowsReboot system;
  return system;
}

}  // namespace quelm::platform
