#pragma once

// Transfers on the FlexCop bridge's I2C master (register 0x100), and the
// card's EEPROM behind it. Not locked here: the demodulator and tuner layer
// holds the I2C lock around its transfers.

#include <cstdint>
#include <span>

#include "capture/flexcop/flexcop_driver.h"

namespace quelm {

inline constexpr int kI2cReadTimeoutUs = 1000;
inline constexpr int kI2cWriteTimeoutUs = 10000;
inline constexpr int kI2cPollUs = 50;

// Runs one command word: write 0 and the command, poll every 50 us, send it
// again after an acknowledge error, give up after timeout/50 polls. On
// success `firstByte` holds bits 16-23 of the final status.
bool I2cTransaction(TDeviceHandle handle, uint32_t command, int timeoutUs, uint8_t& firstByte);

// `address` is the 8-bit form (bit 0 = read). Reads 1 + extraCount bytes
// into `bytes` (which must hold that many) starting at `reg`.
bool I2cRead(TDeviceHandle handle, int port, uint8_t address, int extraCount, uint8_t reg, std::span<uint8_t> bytes);
// Writes bytes[0] and bytes[1..extraCount] after the register byte `reg`.
bool I2cWrite(TDeviceHandle handle, int port, uint8_t address, int extraCount, std::span<const uint8_t> bytes,
              uint8_t reg);

inline constexpr uint8_t kEepromReadAddress = 0xA1;
inline constexpr std::size_t kEepromChunk = 4;

// Reads bytes.size() bytes from `address` in transfers of at most four bytes;
// the outcome is that of the last transfer.
bool ReadEeprom(TDeviceHandle handle, uint32_t address, std::span<uint8_t> bytes);

}  // namespace quelm
