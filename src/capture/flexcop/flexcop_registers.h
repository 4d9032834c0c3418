#pragma once

// Offsets and bit fields of the FlexCop bridge's 32-bit registers.

#include <cstdint>

namespace quelm::flexcop {

inline constexpr uint32_t kDma1Address0 = 0x000;
inline constexpr uint32_t kDma1Size = 0x004;
inline constexpr uint32_t kDma1Address1 = 0x00C;
inline constexpr uint32_t kDma2Address0 = 0x010;
inline constexpr uint32_t kDma2Size = 0x014;
inline constexpr uint32_t kDma2Address1 = 0x01C;
inline constexpr uint32_t kI2cCommand = 0x100;
inline constexpr uint32_t kI2cExtraData = 0x104;
inline constexpr uint32_t kLnbControl = 0x204;
inline constexpr uint32_t kStreamControl = 0x208;
inline constexpr uint32_t kReset = 0x210;
inline constexpr uint32_t kSramSizingPrep = 0x308;
inline constexpr uint32_t kSramAccess = 0x700;
inline constexpr uint32_t kSramDestinations = 0x714;
inline constexpr uint32_t kSramSize = 0x71C;

// 0x204
inline constexpr uint32_t kLnbPowerOffBit = 0x1;
inline constexpr uint32_t kLnb18VBit = 0x4;
inline constexpr uint32_t kFrontEndRunBit = 0x8;

// 0x208, 0x210
inline constexpr uint32_t kStreamingOn = 0x38000;
inline constexpr uint32_t kResetAll = 0xB2FF;
inline constexpr uint32_t kSramSizingPrepValue = 0x4000;

// 0x100: the I2C command word.
inline constexpr uint32_t kI2cStart = 1u << 24;
inline constexpr uint32_t kI2cRead = 1u << 25;
inline constexpr uint32_t kI2cAckError = 1u << 30;
inline constexpr uint32_t kI2cDone = 1u << 31;
inline constexpr int kI2cRegisterShift = 8;
inline constexpr int kI2cDataShift = 16;
inline constexpr int kI2cExtraCountShift = 26;
inline constexpr int kI2cPortShift = 28;
inline constexpr int kI2cPortDemodulator = 1;
inline constexpr int kI2cPortEeprom = 2;

// 0x700: the SRAM access word.
inline constexpr uint32_t kSramAddressMask = 0x7FFF;
inline constexpr uint32_t kSramReadBit = 1u << 15;
inline constexpr int kSramDataShift = 16;
inline constexpr uint32_t kSramCommandBit = 1u << 26;
inline constexpr int kSramChipShift = 28;
inline constexpr uint32_t kSramBusy = 1u << 31;

// 0x71C bits 16-17.
inline constexpr uint32_t kSramSizeMask = 0x30000;
inline constexpr uint32_t kSramSize32K = 0x10000;
inline constexpr uint32_t kSramSize64K = 0x00000;
inline constexpr uint32_t kSramSize128K = 0x20000;

// Stream blocks: 512 packets of 188 bytes.
inline constexpr uint32_t kStreamBlockSize = 96256;

}  // namespace quelm::flexcop
