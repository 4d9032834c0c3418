#pragma once

// Devices of drivers reached by name ("\\.\" + a device's name on Windows)
// and their control requests. Systems without such devices open none.

#include <cstdint>
#include <span>
#include <string>

namespace quelm::platform {

// Whether the device opens for reading; it is closed again at once.
bool DeviceOpens(const std::string& deviceName);

// Opens the device for reading, sends the control request with `input` and
// no output, and closes it. False when the device does not open or the
// driver refuses the request.
bool SendDeviceControl(const std::string& deviceName, uint32_t code, std::span<const uint8_t> input);

}  // namespace quelm::platform
