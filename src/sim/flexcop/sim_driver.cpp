/*
 * Builds a fixed set of simulated cards and hands out numbered handles that map onto them, so
 * callers reach a card only through a path and a handle. EnumerateDevices and OpenDevice both
 * derive paths from DevicePath, so a path opens only if its index is below the card count. Each
 * open takes a fresh handle from a counter guarded by the mutex, and DeviceControl resolves the
 * handle to a card and forwards the request to it.
 */
#include "sim/flexcop/sim_driver.h"

namespace quelm::sim {

TSimFlexCopDriver::TSimFlexCopDriver(std::shared_ptr<const TSimSky> sky, int cards, TSimCardSettings settings,
                                     platform::IClock& clock) {
  for (int i = 0; i < cards; ++i) {
    TSimCardSettings card = settings;
    // Each card copies the shared settings but adds its index to the last MAC byte, wrapping at
    // 256: with a last byte of 0xFE, card 2 ends in 0x00.
    card.Mac[5] = static_cast<uint8_t>(card.Mac[5] + i);
    cards_.push_back(std::make_unique<TSimFlexCopCard>(sky, card, clock));
  }
}

std::string TSimFlexCopDriver::DevicePath(int index) { return "sim:flexcop" + std::to_string(index); }

std::vector<TFlexCopDeviceInterface> TSimFlexCopDriver::EnumerateDevices() {
  std::vector<TFlexCopDeviceInterface> devices;
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    devices.push_back({DevicePath(static_cast<int>(i)), "Simulated FlexCop DVB-S card", "FlexCop simulated",
                       "PCI\\VEN_13D0&DEV_2103&SUBSYS_210313D0&REV_01"});
  }
  return devices;
}

TDeviceHandle TSimFlexCopDriver::OpenDevice(const std::string& path) {
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    // The lock is taken only once a path matches; cards_ is filled only in the constructor, so
    // scanning it needs no lock.
    if (path != DevicePath(static_cast<int>(i))) continue;
    std::lock_guard lock(mutex_);
    // Handles start at 0x100 and are never reused, so opening one path twice gives two distinct
    // handles that both map to the same card.
    const TDeviceHandle handle = nextHandle_++;
    handles_[handle] = static_cast<int>(i);
    return handle;
  }
  return kInvalidDevice;
}

void TSimFlexCopDriver::CloseDevice(TDeviceHandle handle) {
  std::lock_guard lock(mutex_);
  // Closing an unknown or already closed handle does nothing.
  handles_.erase(handle);
}

int TSimFlexCopDriver::OpenHandles() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(handles_.size());
}

TSimFlexCopCard* TSimFlexCopDriver::CardOf(TDeviceHandle handle) {
  std::lock_guard lock(mutex_);
  const auto found = handles_.find(handle);
  return found == handles_.end() ? nullptr : cards_[found->second].get();
}

bool TSimFlexCopDriver::DeviceControl(TDeviceHandle handle, uint32_t code, std::span<const uint8_t> input,
                                      std::span<uint8_t> output) {
  TSimFlexCopCard* card = CardOf(handle);
  // An unknown handle fails the request just as an unknown request code does.
  return card && card->Request(code, input, output);
}

}  // namespace quelm::sim
