#pragma once

// The FlexCop kernel driver of the machine, reached through the system's
// device interfaces. Where the system has none, no card is found.

#include "capture/flexcop/flexcop_driver.h"

namespace quelm {

class TSystemFlexCopDriver final : public IFlexCopDriver {
 public:
  std::vector<TFlexCopDeviceInterface> EnumerateDevices() override;
  TDeviceHandle OpenDevice(const std::string& path) override;
  void CloseDevice(TDeviceHandle handle) override;
  bool DeviceControl(TDeviceHandle handle, uint32_t code, std::span<const uint8_t> input,
                     std::span<uint8_t> output) override;
};

}  // namespace quelm
