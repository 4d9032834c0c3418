#pragma once

#include "capture/flexcop/flexcop_driver.h"

namespace quelm {

// Brings a card into a known state: bridge reset, LNB powered at 18 V with
// the front end running, the demodulator identified and initialised, the
// SRAM sized and routed. Every step must succeed.
bool InitCardHardware(TDeviceHandle handle);

}  // namespace quelm
