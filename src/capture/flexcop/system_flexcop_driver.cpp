#include "capture/flexcop/system_flexcop_driver.h"

#include "platform/device_interfaces.h"

namespace quelm {
namespace {

// The interface class the card's driver registers its devices under.
constexpr const char* kFlexCopInterfaceClass = "{4D36E96C-E325-11CE-BFC1-08002BE10318}";

}  // namespace

std::vector<TFlexCopDeviceInterface> TSystemFlexCopDriver::EnumerateDevices() {
  std::vector<TFlexCopDeviceInterface> devices;
  for (auto& found : platform::PresentDeviceInterfaces(kFlexCopInterfaceClass)) {
    devices.push_back({std::move(found.Path), std::move(found.FriendlyName), std::move(found.Description),
                       std::move(found.HardwareId)});
  }
  return devices;
}

TDeviceHandle TSystemFlexCopDriver::OpenDevice(const std::string& path) {
  const platform::TDeviceFile device = platform::OpenDeviceFile(path);
  return device == platform::kNoDeviceFile ? kInvalidDevice : static_cast<TDeviceHandle>(device);
}

void TSystemFlexCopDriver::CloseDevice(TDeviceHandle handle) {
  if (handle != kInvalidDevice) platform::CloseDeviceFile(static_cast<platform::TDeviceFile>(handle));
}

bool TSystemFlexCopDriver::DeviceControl(TDeviceHandle handle, uint32_t code, std::span<const uint8_t> input,
                                         std::span<uint8_t> output) {
  if (handle == kInvalidDevice) return false;
  return platform::DeviceRequest(static_cast<platform::TDeviceFile>(handle), code, input, output);
}

}  // namespace quelm
