#pragma once

// The simulated FlexCop card, modelled on the hardware's description and not
// on the driver code: the bridge's register file (an I2C master whose
// transfers take bus time, LNB and front-end control, stream control, reset,
// SRAM behind its chip selects, two DMA channels), an STV0299B with a PLL
// tuner behind its repeater, a 2 KB EEPROM holding the MAC address, and the
// kernel driver's ring of stream blocks, filled at the stream's bit rate from
// the transponder the demodulator locks on, into the buffer the DMA channel
// names. It decodes the driver's requests from their bytes with its own
// layout, records what the card was told and injects faults for tests.
//
// Thread-safe: one lock guards the whole card; requests are atomic.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "sim/flexcop/sim_stv0299b.h"
#include "sim/sky/sim_dish.h"
#include "sim/sky/sim_sky.h"
#include "sim/sky/sim_ts_source.h"

namespace quelm::sim {

inline constexpr std::size_t kEepromSize = 2048;
inline constexpr uint32_t kMacAddress = 0x3F8;
inline constexpr uint8_t kDemodAddress7 = 0x68;
inline constexpr int kTunerIndexFitted = 1;  // the tuner answers at 0xC2

struct TI2cTransfer {
  int Port = 0;
  uint8_t Address = 0;  // 8-bit form, bit 0 = read
  uint8_t Register = 0;
  std::vector<uint8_t> Bytes;  // written, or read back
  bool Acknowledged = false;
  friend bool operator==(const TI2cTransfer&, const TI2cTransfer&) = default;
};

enum class TSimEventKind { Voltage, Tone, DiseqcMessage, Burst, TunerFrequency };

// What reached the cable or the tuner, in order.
struct TSimEvent {
  TSimEventKind Kind;
  int64_t Value = 0;  // volts (0 = LNB off), tone 0/1, burst 'A'/'B', kHz
  std::vector<uint8_t> Bytes;
  friend bool operator==(const TSimEvent&, const TSimEvent&) = default;
};

// What the card puts on the cable.
struct TSimLnb {
  bool Powered = false;
  bool Volt18 = false;  // else 13 V
  bool Tone = false;    // continuous 22 kHz
  friend bool operator==(const TSimLnb&, const TSimLnb&) = default;
};

struct TSimCardSettings {
  int SramKilobytes = 64;  // 32, 64 or 128
  uint8_t DemodIdentification = 0xA1;
  std::array<uint8_t, 8> Mac{0x00, 0xD0, 0x5C, 0x51, 0x4D, 0x00, 0x00, 0x00};
};

class TSimFlexCopCard final : private ISimFrontEndListener {
 public:
  // Time comes from `clock` (positioner moves, the stream's rate).
  TSimFlexCopCard(std::shared_ptr<const TSimSky> sky, TSimCardSettings settings, platform::IClock& clock);
  ~TSimFlexCopCard() override;

  // One driver request; false when refused.
  bool Request(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output);

  // --- what the card was told (the newest kRecordLimit entries each) ---
  static constexpr std::size_t kRecordLimit = 100000;
  std::vector<std::pair<uint32_t, uint32_t>> RegisterWrites() const;
  std::vector<TI2cTransfer> I2cTransfers() const;
  std::vector<TSimEvent> Events();
  void ClearRecords();
  uint32_t Register(uint32_t offset) const;
  uint8_t DemodRegister(uint8_t reg);
  // A byte of the fitted SRAM, counted from the first chip's first byte, as
  // the chips hold it whatever the bridge decodes; none beyond the chips.
  std::optional<uint8_t> SramByte(uint32_t at) const;
  // The transponder the demodulator has fully locked on, if any.
  std::optional<TSkyMatch> LockedOn();
  // VSTATUS as the chip would answer now: carrier, Viterbi and sync bits.
  uint8_t LockStatus();
  TSimLnb Lnb();
  bool FrontEndInReset() const;
  int DishPosition() const;
  int CommonBuffersHeld() const;

  // --- faults ---
  // The next `times` requests with this code are refused; -1: all of them;
  // 0 ends the refusals. Takes the code as a number or the caller's enum.
  template <typename TCode>
  void RefuseRequest(TCode code, int times = -1) {
    RefuseCode(static_cast<uint32_t>(code), times);
  }
  // The next `count` I2C commands get an acknowledge error.
  void InjectI2cNaks(int count);
  // I2C commands never finish.
  void SetI2cStalled(bool stalled);
  void SetDiseqcNeverIdle(bool neverIdle);
  // The DMA ring completes no more blocks.
  void SetRingStalled(bool stalled);
  // The stream loses this many bytes before the next block it fills, at its
  // start or in the middle: packets leave their grid from there on.
  void SetStreamOffset(uint32_t bytes);

 private:
  struct TCommonAllocation {
    uint32_t Size = 0;
    uint32_t DriverAddress = 0;
    uint32_t BusAddress = 0;
    bool Held = false;
    std::vector<uint8_t> Memory;
  };
  struct TRing {
    int Blocks = 0;
    uint8_t First = 0;
    std::size_t Allocation = 0;  // index of buffer A
    uint8_t Completed = 0;       // the block most recently completed
  };
  // A stream channel's state as the driver last stored it (48 bytes).
  using TChannelBytes = std::array<uint8_t, 48>;
  struct TI2cMaster {
    uint32_t Command = 0;  // the word last written
    std::chrono::steady_clock::time_point Ends{};
    bool Busy = false;
    bool Nak = false;
    bool Done = false;  // some transfer has completed since reset
    bool Stalled = false;
    uint8_t ReadByte = 0;
  };
  struct TStream {
    const TSkyTransponder* Transponder = nullptr;
    TSimTsSource* Source = nullptr;  // one of sources_
    std::chrono::steady_clock::time_point Start;
    uint64_t BlocksDone = 0;
  };

  // ISimFrontEndListener, called with mutex_ held.
  void ToneChanged(bool on) override;
  void DiseqcMessage(std::span<const uint8_t> bytes) override;
  void ToneBurst(char burst) override;
  std::optional<TSimCarrier> Carrier(int64_t symbolRate) override;

  using TTime = std::chrono::steady_clock::time_point;
  // Bus and DiSEqC time: the driver busy-waits for both in real time, so
  // they keep to it even where the clock seam runs far ahead.
  static TTime WireNow() { return std::chrono::steady_clock::now(); }
  void RefuseCode(uint32_t code, int times);
  bool Refused(uint32_t code);
  bool FrontEndRunning() const;
  std::optional<TSkyMatch> Receiving(int64_t symbolRate);
  uint32_t I2cStatus();
  bool OnRing(uint32_t busAddress) const;
  void WriteBridge(uint32_t offset, uint32_t value);
  uint32_t ReadBridge(uint32_t offset);
  void RunI2c(uint32_t command);
  bool I2cDeviceTransfer(int port, uint8_t address7, bool read, uint8_t reg, std::span<uint8_t> bytes);
  void ResetBridge();
  void SramAccess(uint32_t word);
  void NoteVoltage();
  std::optional<TSkyMatch> LockedOnLocked();
  void AdvanceRing();
  bool Streaming() const;
  void FillNextBlock();

  bool Alloc(std::span<const uint8_t> input, std::span<uint8_t> output);
  bool Free(std::span<const uint8_t> input);
  bool Start(std::span<const uint8_t> input, std::span<uint8_t> output);
  bool Copy(std::span<const uint8_t> input);
  bool SetState(std::span<const uint8_t> input);
  bool GetState(std::span<const uint8_t> input, std::span<uint8_t> output);

  template <typename T>
  static void Record(std::deque<T>& list, T entry);

  mutable std::mutex mutex_;
  std::shared_ptr<const TSimSky> sky_;
  TSimCardSettings settings_;
  platform::IClock& clock_;
  TSimStv0299b demod_;
  TSimPllTuner tuner_;
  TSimDish dish_;
  std::array<uint8_t, kEepromSize> eeprom_{};
  std::vector<uint8_t> sram_;
  uint8_t sramBus_ = 0;

  std::map<uint32_t, uint32_t> registers_;
  TI2cMaster i2c_;
  int lastVolts_ = 0;  // the LNB is off at power-on

  std::vector<TCommonAllocation> allocations_;
  std::optional<TRing> ring_;
  unsigned ringStarts_ = 0;
  std::array<TChannelBytes, 2> channels_{};
  TStream stream_;
  // Each transponder's stream, read once and played on like a live one.
  std::map<const TSkyTransponder*, std::unique_ptr<TSimTsSource>> sources_;

  std::map<uint32_t, int> refusals_;
  int i2cNaks_ = 0;
  bool i2cStalled_ = false;
  bool ringStalled_ = false;
  uint32_t streamOffset_ = 0;

  std::deque<std::pair<uint32_t, uint32_t>> registerWrites_;
  std::deque<TI2cTransfer> i2cTransfers_;
  std::deque<TSimEvent> events_;
};

}  // namespace quelm::sim
