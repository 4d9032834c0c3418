#include "platform/device_control.h"

namespace quelm::platform {

// Linux has no devices of this kind: nothing opens.

bool DeviceOpens(const std::string&) { return false; }

bool SendDeviceControl(const std::string&, uint32_t, std::span<const uint8_t>) { return false; }

}  // namespace quelm::platform
