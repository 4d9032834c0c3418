#include "capture/linuxdvb_frontend.h"

#include <cerrno>

// Windows has no Linux DVB front ends: the device-file seam opens none, and
// every request fails.

namespace quelm {

int TLinuxDvbFrontend::Open(const std::string&) {
  Close();
  return -ENODEV;
}

void TLinuxDvbFrontend::Close() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) files_.Close(fd);
}

int TLinuxDvbFrontend::ControlValue(unsigned long, unsigned long) { return -ENODEV; }

std::optional<TFrontendInfo> TLinuxDvbFrontend::ReadInfo() { return std::nullopt; }

bool TLinuxDvbFrontend::SetTone(bool) { return false; }

bool TLinuxDvbFrontend::SetVoltage(TLnbVoltage) { return false; }

bool TLinuxDvbFrontend::SendBurst(bool) { return false; }

bool TLinuxDvbFrontend::SendMasterCommand(std::span<const uint8_t>) { return false; }

bool TLinuxDvbFrontend::Tune(TDeliverySystem, uint32_t, uint32_t) { return false; }

std::optional<TFrontendStatus> TLinuxDvbFrontend::ReadStatus() { return std::nullopt; }

TSignalReading TLinuxDvbFrontend::ReadSignal() { return {}; }

}  // namespace quelm
