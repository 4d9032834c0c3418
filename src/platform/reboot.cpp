#include "platform/reboot.h"

#include <linux/capability.h>
#include <sys/reboot.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace quelm::platform {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";

// Whether the process may call reboot(2) itself: CAP_SYS_BOOT in its
// effective set, read from the kernel's report of the process.
bool HoldsBootCapability() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const uint64_t effective = std::stoull(line.substr(7), nullptr, 16);
    return (effective >> CAP_SYS_BOOT) & 1u;
  }
  return false;
}

class TLinuxReboot final : public TRebootSystem {
 public:
  ~TLinuxReboot() override { sd_bus_unref(bus_); }

  bool PlatformSupported() override { return true; }

  bool OpenAccess() override {
    if (bus_ == nullptr && sd_bus_open_system(&bus_) < 0) bus_ = nullptr;
    return bus_ != nullptr;
  }

  // logind answers "yes" when no one needs to be asked first.
  bool EnableRebootRight() override {
    if (HoldsBootCapability()) return true;
    if (bus_ == nullptr) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    bool allowed = false;
    if (sd_bus_call_method(bus_, kLogin, kLoginPath, kLoginManager, "CanReboot", &error, &reply, "") >= 0) {
      const char* answer = nullptr;
      allowed = sd_bus_message_read(reply, "s", &answer) >= 0 && answer != nullptr && std::strcmp(answer, "yes") == 0;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return allowed;
  }

  // logind stops every service in order; the system call is the fallback
  // for a machine without it and reboots at once after writing the caches.
  bool RequestReboot() override {
    if (bus_ != nullptr) {
      sd_bus_error error = SD_BUS_ERROR_NULL;
      const int result = sd_bus_call_method(bus_, kLogin, kLoginPath, kLoginManager, "Reboot", &error, nullptr, "b", 0);
      sd_bus_error_free(&error);
      if (result >= 0) return true;
    }
    if (!HoldsBootCapability()) return false;
    ::sync();
    return ::reboot(RB_AUTOBOOT) == 0;
  }

 private:
  sd_bus* bus_ = nullptr;
};

}  // namespace

TRebootSystem& SystemReboot() {
  static TLinuxReboot system;
  return system;
}

}  // namespace quelm::platform
