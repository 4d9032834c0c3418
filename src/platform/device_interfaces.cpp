#include "platform/device_interfaces.h"

namespace quelm::platform {

// Linux has no device interface classes: nothing is present.

std::vector<TDeviceInterfaceInfo> PresentDeviceInterfaces(const std::string&) { return {}; }

TDeviceFile OpenDeviceFile(const std::string&) { return kNoDeviceFile; }

void CloseDeviceFile(TDeviceFile) {}

bool DeviceRequest(TDeviceFile, uint32_t, std::span<const uint8_t>, std::span<uint8_t>) { return false; }

}  // namespace quelm::platform
