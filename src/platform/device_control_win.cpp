#include "platform/device_control.h"

#include <windows.h>

namespace quelm::platform {
namespace {

HANDLE OpenDevice(const std::string& deviceName) {
  return ::CreateFileA(deviceName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool DeviceOpens(const std::string& deviceName) {
  HANDLE device = OpenDevice(deviceName);
  if (device == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(device);
  return true;
}

bool SendDeviceControl(const std::string& deviceName, uint32_t code, std::span<const uint8_t> input) {
  HANDLE device = OpenDevice(deviceName);
  if (device == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  const BOOL ok = ::DeviceIoControl(device, code, const_cast<uint8_t*>(input.data()), static_cast<DWORD>(input.size()),
                                    nullptr, 0, &returned, nullptr);
  ::CloseHandle(device);
  return ok != 0;
}

}  // namespace quelm::platform
