#pragma once

// The card thread's records as they travel: the signal status of the signal
// report and the direct tuning command's LNB values.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quelm {

struct TSignalStatus {
  uint8_t Carrier = 0;
  uint8_t Viterbi = 0;
  uint8_t Sync = 0;
  uint8_t Locked = 0;
  int32_t Quality = 0;   // 0..100
  int32_t Strength = 0;  // 0..100
  double Snr = 0;        // dB; 0 when not locked

  static constexpr std::size_t WireSize = 20;
  void Write(std::span<uint8_t, WireSize> out) const;
  static TSignalStatus Read(std::span<const uint8_t, WireSize> in);
  friend bool operator==(const TSignalStatus&, const TSignalStatus&) = default;
};

struct TLnbTuning {
  int32_t Frequency = 0;    // MHz as broadcast
  int32_t LoFrequency = 0;  // MHz, local oscillator of the band to use
  char Polarisation = 0;    // H, V, L or R, either case
  int32_t SymbolRate = 0;   // kS/s
  uint8_t Tone = 0;         // non-zero: 22 kHz on

  static constexpr std::size_t WireSize = 14;
  void Write(std::span<uint8_t, WireSize> out) const;
  static TLnbTuning Read(std::span<const uint8_t, WireSize> in);
  friend bool operator==(const TLnbTuning&, const TLnbTuning&) = default;
};

}  // namespace quelm
