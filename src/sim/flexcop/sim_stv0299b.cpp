#include "sim/flexcop/sim_stv0299b.h"

#include <algorithm>
#include <cmath>

#include "capture/flexcop/Stv0299bRegisters.h"
#include "capture/flexcop/tuner_pll.h"

namespace quelm::sim {

using namespace stv0299b;

namespace {

constexpr uint8_t kStatusIdle = 0x02;
constexpr uint8_t kStatusBusy = 0x01;

}  // namespace

TSimStv0299b::TSimStv0299b(ISimFrontEndListener& listener, uint8_t identification) : listener_(listener) {
  registers_[kIdentification] = identification;
}

bool TSimStv0299b::ToneOn() const { return (registers_[kDiseqcControl] & kToneMask) == kToneContinuous; }

int64_t TSimStv0299b::SymbolRate() const {
  const uint32_t v = uint32_t{registers_[kSymbolFrequencyHsb]} << 16 | uint32_t{registers_[kSymbolFrequencyMsb]} << 8 |
                     registers_[kSymbolFrequencyLsb];
  return static_cast<int64_t>(std::llround((v >> 4) * 83.92333984375L));
}

void TSimStv0299b::FlushDiseqc() {
  if (fifo_.empty()) return;
  listener_.DiseqcMessage(fifo_);
  fifo_.clear();
}

uint8_t TSimStv0299b::Read(uint8_t reg) {
  switch (reg) {
    case kDiseqcStatus: return neverIdle_ ? kStatusBusy : kStatusIdle;
    case kVStatus: return listener_.Signal().Locked ? kFullLock : 0x00;
    case kAgc2Msb:
    case kAgc2Lsb: {
      // Strength p% reads back as 100 - agc * 100 / 65535.
      const int strength = std::clamp(listener_.Signal().Strength, 0, 100);
      const auto agc = static_cast<uint16_t>((100 - strength) * 65535 / 100);
      return reg == kAgc2Msb ? static_cast<uint8_t>(agc >> 8) : static_cast<uint8_t>(agc);
    }
    case kCarrierLockValue: {
      const int quality = std::clamp(listener_.Signal().Quality, 0, 100);
      return static_cast<uint8_t>(((quality * 255 + 99) / 100) ^ 0x80);
    }
    case kNoiseMsb:
    case kNoiseLsb: {
      const TSimSignal signal = listener_.Signal();
      const double snr = signal.Locked ? signal.Snr : 0.0;
      const auto n = static_cast<uint16_t>(std::clamp(std::lround((19.02 - snr) / 0.0017), 0L, 65535L));
      return reg == kNoiseMsb ? static_cast<uint8_t>(n >> 8) : static_cast<uint8_t>(n);
    }
    default: return registers_[reg];
  }
}

void TSimStv0299b::Write(uint8_t reg, uint8_t value) {
  if (reg == kDiseqcFifo) {
    const uint8_t mode = registers_[kDiseqcControl] & kToneMask;
    if (mode == kDiseqcBurstMode) {
      listener_.ToneBurst(value == 0x00 ? 'A' : 'B');
    } else if (mode == kDiseqcMessageMode) {
      fifo_.push_back(value);
    }
    registers_[reg] = value;
    return;
  }
  FlushDiseqc();
  const bool toneBefore = ToneOn();
  if (reg != kIdentification) registers_[reg] = value;  // read-only
  if (reg == kDiseqcControl && ToneOn() != toneBefore) listener_.ToneChanged(ToneOn());
}

bool TSimPllTuner::Write(std::span<const uint8_t> bytes) {
  if (bytes.size() != 4) return false;
  const int64_t divider = int64_t{bytes[0] & 0x7F} << 8 | bytes[1];
  const int64_t step = kTunerReferenceSteps[bytes[2] & 0x0F];
  frequencyKHz_ = divider * step / 1000;
  return true;
}

}  // namespace quelm::sim
