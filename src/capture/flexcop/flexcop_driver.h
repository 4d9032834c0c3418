#pragma once

// The seam to the FlexCop kernel driver: device enumeration, open and close
// by path, and buffered device control requests. Everything above it encodes
// the requests to the byte; an implementation only moves bytes (the Windows
// driver, or the simulated card of sim/flexcop).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quelm {

using TDeviceHandle = std::intptr_t;
inline constexpr TDeviceHandle kInvalidDevice = -1;

// One present device of the FlexCop interface class, as enumeration finds it.
struct TFlexCopDeviceInterface {
  std::string Path;
  std::string FriendlyName;  // empty when the device has none
  std::string Description;
  std::string HardwareId;
};

// Implementations are safe for concurrent use: the card thread, the executor
// and the timer thread send requests at the same time, and each request is
// atomic.
class IFlexCopDriver {
 public:
  virtual ~IFlexCopDriver() = default;

  virtual std::vector<TFlexCopDeviceInterface> EnumerateDevices() = 0;
  // Opens for reading and writing; kInvalidDevice when that fails.
  virtual TDeviceHandle OpenDevice(const std::string& path) = 0;
  virtual void CloseDevice(TDeviceHandle handle) = 0;
  // One request; false when the driver refuses or fails it. `output` may
  // alias nothing of `input`; callers pass distinct buffers.
  virtual bool DeviceControl(TDeviceHandle handle, uint32_t code, std::span<const uint8_t> input,
                             std::span<uint8_t> output) = 0;
};

}  // namespace quelm
