#pragma once

// The simulated FlexCop driver: one or more simulated cards behind the
// driver seam, so the real register, bus, demodulator, tuner and buffering
// code runs on any machine.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/flexcop_driver.h"
#include "capture/simcard/sim_flexcop_card.h"

namespace quelm::simcard {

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

// With the option simcard=PATH: the simulated driver on the sky of that file
// takes the real driver's place and the device table is filled from it.
// Without it the machine's own driver is used (Linux has none, so there are
// no FlexCop cards). Throws std::runtime_error for a sky file that
// cannot be read.
void StartFlexCopDriver();

}  // namespace quelm::simcard
