#pragma once

// Devices of a kernel driver found by their device interface class and
// opened by path, with buffered control requests that return data. Systems
// without device interfaces find none and open nothing.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quelm::platform {

struct TDeviceInterfaceInfo {
  std::string Path;
  std::string FriendlyName;  // empty when the device has none
  std::string Description;
  std::string HardwareId;      // the first of the device's hardware ids
  std::size_t DetailSize = 0;  // bytes of the system's detail record of the interface
};

// The present interfaces of the class, e.g. "{4D36E96C-E325-11CE-BFC1-08002BE10318}".
std::vector<TDeviceInterfaceInfo> PresentDeviceInterfaces(const std::string& classGuid);

using TDeviceFile = std::intptr_t;
inline constexpr TDeviceFile kNoDeviceFile = -1;

// Opens for reading and writing; kNoDeviceFile when that fails.
TDeviceFile OpenDeviceFile(const std::string& path);
void CloseDeviceFile(TDeviceFile device);
// One buffered request; false when the driver refuses or fails it.
bool DeviceRequest(TDeviceFile device, uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output);

}  // namespace quelm::platform
