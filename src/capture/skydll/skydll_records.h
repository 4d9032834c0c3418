#pragma once

// The memory the vendor library shares with the skydll card kind: the
// records passed to its functions and the ring it writes the stream into.
// 32-bit words are little-endian, as on every machine the library runs on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quelm::skydll {

// A record handed to the library by address, with its size.
template <std::size_t Size>
struct TRecord {
  static constexpr int32_t kSize = static_cast<int32_t>(Size);
  alignas(8) std::array<uint8_t, Size> Bytes{};

  uint32_t Word(std::size_t offset) const {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(Bytes[offset + i]) << (8 * i);
    return value;
  }
  void SetWord(std::size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) Bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  void Clear() { Bytes.fill(0); }
  void* Data() { return Bytes.data(); }
};

using TAdapterRecord = TRecord<352>;
using TStreamRecord = TRecord<36>;
using TPidMaskRecord = TRecord<160>;
using TTunerRecord = TRecord<128>;

// First word of the adapter and stream records when they are in use.
constexpr uint32_t kRecordInUse = 0x8000;
// Second word of the stream record.
constexpr std::size_t kStreamSecondWord = 4;

// PID mask record: mode, count, 16 PID words, 16 flag words.
constexpr std::size_t kMaskMode = 0, kMaskCount = 4, kMaskPids = 8, kMaskFlags = 8 + 16 * 4;
constexpr std::size_t kMaskEntries = 16;

// Tuner record fields.
constexpr std::size_t kTunerFrequency = 0;   // kHz as broadcast, not the IF
constexpr std::size_t kTunerLo = 4;          // kHz
constexpr std::size_t kTunerSymbolRate = 8;  // kS/s
constexpr std::size_t kTunerConstant = 12;
constexpr std::size_t kTunerVoltage = 16;  // 1: 13 V, 0: 18 V
constexpr std::size_t kTunerTone = 20;     // 1: 22 kHz on
constexpr std::size_t kTunerLnbCode = 24;  // 2 - 2 x voltage + tone
constexpr std::size_t kTunerLockState = 32;
constexpr std::size_t kTunerStrength = 66;  // one byte
constexpr uint32_t kTunerConstantValue = 6;
constexpr uint32_t kTunerLocked = 3;

// The ring: three words of a header page, then the data area.
constexpr std::size_t kRingReadOffset = 12;
constexpr std::size_t kRingBytesAvailable = 16;
constexpr std::size_t kRingDataSize = 20;
constexpr std::size_t kRingData = 4096;
// The queue number asked for with the ring's address.
constexpr int32_t kRingQueue = 15;

// The network adapter driver's request that sends DiSEqC bytes.
constexpr uint32_t kDiseqcControlCode = 0x220000;

}  // namespace quelm::skydll
