#pragma once

// The simulated FlexCop driver: one or more simulated cards behind the
// driver seam, so the real register, bus, demodulator, tuner and buffering
// code runs on any machine.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/flexcop/flexcop_driver.h"
#include "sim/flexcop/sim_flexcop_card.h"

namespace quelm::sim {

class TSimFlexCopDriver final : public IFlexCopDriver {
 public:
  // `cards` cards, all receiving from the same sky; card i's MAC ends in i.
  TSimFlexCopDriver(std::shared_ptr<const TSimSky> sky, int cards = 1, TSimCardSettings settings = {},
                    platform::IClock& clock = platform::SteadyClock());

  std::vector<TFlexCopDeviceInterface> EnumerateDevices() override;
  TDeviceHandle OpenDevice(const std::string& path) override;
  void CloseDevice(TDeviceHandle handle) override;
  bool DeviceControl(TDeviceHandle handle, uint32_t code, std::span<const uint8_t> input,
                     std::span<uint8_t> output) override;

  TSimFlexCopCard& Card(int index) { return *cards_.at(index); }
  int OpenHandles() const;

  static std::string DevicePath(int index);

 private:
  TSimFlexCopCard* CardOf(TDeviceHandle handle);

  std::vector<std::unique_ptr<TSimFlexCopCard>> cards_;
  mutable std::mutex mutex_;  // guards handles_ and nextHandle_
  std::map<TDeviceHandle, int> handles_;
  TDeviceHandle nextHandle_ = 0x100;
};

}  // namespace quelm::sim
