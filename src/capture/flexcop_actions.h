#pragma once

#include <string_view>

#include "capture/flexcop_driver.h"

namespace quelm {

// Runs a band's action line on the card: tone, LNB voltage, bursts, DiSEqC
// messages and busy waits in order. False when the line is refused or a
// step fails; the steps before stay done.
bool RunActionLine(TDeviceHandle handle, std::string_view line);

}  // namespace quelm
