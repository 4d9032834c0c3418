#pragma once

#include <string_view>

#include "capture/action_line.h"
#include "capture/flexcop/flexcop_driver.h"
#include "platform/clock.h"

namespace quelm {

// The steps of an action line on the card: tone and DiSEqC through the
// demodulator, the LNB voltage through the bridge.
class TFlexCopActionSteps final : public IActionSteps {
 public:
  explicit TFlexCopActionSteps(TDeviceHandle handle) : handle_(handle) {}

  bool SetTone(bool on) override;
  bool SetVoltage(bool high) override;
  bool SendBurst(bool burstB) override;
  bool SendMessage(std::span<const uint8_t> bytes) override;

 private:
  TDeviceHandle handle_;
};

// Runs a band's action line on the card (tests and benchmarks; the card
// thread runs it through its tuning outline). False when the line is
// refused or a step fails; the steps before stay done.
bool RunActionLine(TDeviceHandle handle, std::string_view line, platform::IClock& clock = platform::SteadyClock());

}  // namespace quelm
