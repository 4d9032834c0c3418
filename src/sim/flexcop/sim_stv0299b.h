#pragma once

// Register model of the STV0299B demodulator and of the PLL tuner behind
// its I2C repeater, as the simulated card's I2C bus reaches them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quelm::sim {

struct TSimSignal {
  bool Locked = false;
  int Strength = 0;  // percent
  int Quality = 0;   // percent
  double Snr = 0;    // dB
};

// What the demodulator tells the rest of the card.
class ISimFrontEndListener {
 public:
  virtual ~ISimFrontEndListener() = default;
  virtual void ToneChanged(bool on) = 0;
  virtual void DiseqcMessage(std::span<const uint8_t> bytes) = 0;
  virtual void ToneBurst(char burst) = 0;  // 'A' or 'B'
  // The signal as of now; read for the status and level registers.
  virtual TSimSignal Signal() = 0;
};

class TSimStv0299b {
 public:
  TSimStv0299b(ISimFrontEndListener& listener, uint8_t identification);

  uint8_t Read(uint8_t reg);
  void Write(uint8_t reg, uint8_t value);
  // Ends a DiSEqC message whose bytes sit in the FIFO: the chip has sent it
  // by the time the bus carries anything else.
  void FlushDiseqc();

  bool ToneOn() const;
  int64_t SymbolRate() const;  // S/s from the symbol frequency registers
  bool RepeaterOpen() const { return (registers_[0x05] & 0x80) != 0; }
  // The repeater lets one transfer through, then closes.
  void CloseRepeater() { registers_[0x05] &= 0x7F; }
  void SetNeverIdle(bool neverIdle) { neverIdle_ = neverIdle; }

 private:
  ISimFrontEndListener& listener_;
  std::array<uint8_t, 256> registers_{};
  std::vector<uint8_t> fifo_;
  bool neverIdle_ = false;
};

// The four-byte PLL: divider, reference code and band byte.
class TSimPllTuner {
 public:
  // False (nothing changes) unless four bytes came.
  bool Write(std::span<const uint8_t> bytes);
  std::optional<int64_t> FrequencyKHz() const { return frequencyKHz_; }

 private:
  std::optional<int64_t> frequencyKHz_;
};

}  // namespace quelm::sim
