#pragma once

// The FlexCop bridge's SRAM: byte access through register 0x700, sizing and
// the routing of its four destinations (0x714).

#include <cstdint>
#include <span>

#include "capture/flexcop/flexcop_driver.h"

namespace quelm {

// The size in use in KB (32, 64 or 128); -1 while unknown. Accesses are
// refused while it is unknown.
int SramSizeInUse();

bool SramWrite(TDeviceHandle handle, uint32_t address, std::span<const uint8_t> bytes);
bool SramRead(TDeviceHandle handle, uint32_t address, std::span<uint8_t> bytes);
// Finds the size the card answers to and programs it; the size or -1.
int SramDetect(TDeviceHandle handle);
// mask is one of 0x03, 0x0C, 0x30, 0xC0; value 0..3.
bool SetSramDestination(TDeviceHandle handle, uint32_t mask, uint32_t value);

}  // namespace quelm
