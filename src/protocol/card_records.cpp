/*
 * Packs the two card records into fixed little-endian layouts and reads them back, field by field
 * at the offsets below, so the wire form does not depend on struct padding. The Write and Read of
 * each type mirror each other. The static_asserts tie the last offset to WireSize, so moving a
 * field without updating the size fails to compile.
 */
#include "protocol/card_records.h"

#include <limits>

#include "protocol/byte_order.h"

namespace quelm {

namespace {

// Offsets of the records on the wire; each field ends where the next begins.
constexpr std::size_t kStatusQuality = 4, kStatusStrength = 8, kStatusSnr = 12;
// Status layout: four flag bytes at 0..3, two 32-bit values at 4 and 8, and the 8-byte SNR at 12,
// ending at 20.
static_assert(kStatusSnr + 8 == TSignalStatus::WireSize);
constexpr std::size_t kLnbLo = 4, kLnbPolarisation = 8, kLnbSymbolRate = 9, kLnbTone = 13;
// LNB layout: Polarisation takes one byte at 8, so SymbolRate sits unaligned at 9 and Tone at 13,
// which gives 14 bytes.
static_assert(kLnbTone + 1 == TLnbTuning::WireSize);
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8);

}  // namespace

void TSignalStatus::Write(std::span<uint8_t, WireSize> out) const {
  out[0] = Carrier;
  out[1] = Viterbi;
  out[2] = Sync;
  out[3] = Locked;
  PutLe32(&out[kStatusQuality], static_cast<uint32_t>(Quality));
  PutLe32(&out[kStatusStrength], static_cast<uint32_t>(Strength));
  PutLeDouble(&out[kStatusSnr], Snr);
}

TSignalStatus TSignalStatus::Read(std::span<const uint8_t, WireSize> in) {
  TSignalStatus s;
  s.Carrier = in[0];
  s.Viterbi = in[1];
  s.Sync = in[2];
  s.Locked = in[3];
  // Signed fields cross as their raw 32 bits, so a negative Quality or Strength survives the round
  // trip unchanged.
  s.Quality = static_cast<int32_t>(GetLe32(&in[kStatusQuality]));
  s.Strength = static_cast<int32_t>(GetLe32(&in[kStatusStrength]));
  s.Snr = GetLeDouble(&in[kStatusSnr]);
  return s;
}

void TLnbTuning::Write(std::span<uint8_t, WireSize> out) const {
  PutLe32(&out[0], static_cast<uint32_t>(Frequency));
  PutLe32(&out[kLnbLo], static_cast<uint32_t>(LoFrequency));
  out[kLnbPolarisation] = static_cast<uint8_t>(Polarisation);
  PutLe32(&out[kLnbSymbolRate], static_cast<uint32_t>(SymbolRate));
  out[kLnbTone] = Tone;
}

TLnbTuning TLnbTuning::Read(std::span<const uint8_t, WireSize> in) {
  TLnbTuning t;
  t.Frequency = static_cast<int32_t>(GetLe32(&in[0]));
  t.LoFrequency = static_cast<int32_t>(GetLe32(&in[kLnbLo]));
  t.Polarisation = static_cast<char>(in[kLnbPolarisation]);
  t.SymbolRate = static_cast<int32_t>(GetLe32(&in[kLnbSymbolRate]));
  t.Tone = in[kLnbTone];
  return t;
}

}  // namespace quelm
