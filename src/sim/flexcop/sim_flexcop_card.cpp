#include "sim/flexcop/sim_flexcop_card.h"

#include <algorithm>
#include <cstring>

#include "capture/flexcop/flexcop_registers.h"

namespace quelm::sim {

using namespace flexcop;

namespace {

constexpr uint32_t kDriverAddressBase = 0x10000000;
constexpr uint32_t kBusAddressBase = 0x40000000;
constexpr uint32_t kAllocationStride = 0x02000000;  // larger than any ring buffer
constexpr uint8_t kEepromAddress7 = 0x50;           // eight pages of 256 bytes: 0x50..0x57

int SramSizeOf(uint32_t sizeRegister) {
  switch (sizeRegister & kSramSizeMask) {
    case kSramSize32K: return 32;
    case kSramSize128K: return 128;
    case kSramSize64K: return 64;
    default: return 0;
  }
}

}  // namespace

TSimFlexCopCard::TSimFlexCopCard(std::shared_ptr<const TSimSky> sky, TSimCardSettings settings, platform::IClock& clock)
    : sky_(std::move(sky)),
      settings_(settings),
      clock_(clock),
      demod_(*this, settings.DemodIdentification),
      dish_(*sky_, clock_.Now()),
      sram_(static_cast<std::size_t>(settings.SramKilobytes) * 1024) {
  std::copy(settings_.Mac.begin(), settings_.Mac.end(), eeprom_.begin() + kMacAddress);
  // Power-on: LNB off, front end held in reset, nothing streaming.
  registers_[kLnbControl] = kLnbPowerOffBit;
}

TSimFlexCopCard::~TSimFlexCopCard() = default;

template <typename T>
void TSimFlexCopCard::Record(std::deque<T>& list, T entry) {
  if (list.size() == kRecordLimit) list.pop_front();
  list.push_back(std::move(entry));
}

// --- requests -------------------------------------------------------------------

bool TSimFlexCopCard::Refused(uint32_t code) {
  const auto refusal = refusals_.find(code);
  if (refusal == refusals_.end()) return false;
  if (refusal->second > 0 && --refusal->second == 0) refusals_.erase(refusal);
  return true;
}

bool TSimFlexCopCard::Request(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output) {
  std::lock_guard lock(mutex_);
  if (Refused(code)) return false;
  switch (static_cast<TFlexCopRequest>(code)) {
    case TFlexCopRequest::ReadRegister:
      if (input.size() < 4 || output.size() < 4) return false;
      PutLe32(output, 0, ReadBridge(GetLe32(input, 0)));
      return true;
    case TFlexCopRequest::WriteRegister:
      if (input.size() < 8) return false;
      WriteBridge(GetLe32(input, 0), GetLe32(input, 4));
      return true;
    case TFlexCopRequest::AllocCommonBuffer: return Alloc(input, output);
    case TFlexCopRequest::FreeCommonBuffer: return Free(input);
    case TFlexCopRequest::StartBuffering: return Start(input, output);
    case TFlexCopRequest::StopBuffering:
      if (input.size() < kBufferingRecordSize || GetLe32(input, 0) != 0xFFFFFFFF) return false;
      ring_.reset();
      stream_ = {};
      return true;
    case TFlexCopRequest::CopyBlock: return Copy(input);
    case TFlexCopRequest::SetChannelState: return SetState(input);
    case TFlexCopRequest::GetStreamStatus: return GetState(input, output);
  }
  return false;
}

// --- bridge registers -----------------------------------------------------------

uint32_t TSimFlexCopCard::ReadBridge(uint32_t offset) {
  if (offset == kI2cCommand) {
    return i2cStatus_;
  }
  const auto found = registers_.find(offset);
  return found == registers_.end() ? 0 : found->second;
}

void TSimFlexCopCard::WriteBridge(uint32_t offset, uint32_t value) {
  Record(registerWrites_, {offset, value});
  switch (offset) {
    case kI2cCommand:
      if (value & kI2cStart) {
        RunI2c(value);
        // A new setting may bring the lock, and with it the stream.
        AdvanceRing();
      } else {
        i2cStatus_ = value;
      }
      return;
    case kSramAccess: SramAccess(value); return;
    case kReset:
      // The bridge's functions reset; the register keeps no state.
      return;
    default:
      registers_[offset] = value;
      if (offset == kLnbControl) NoteVoltage();
      if (offset == kStreamControl || offset == kDma1Address0) AdvanceRing();
      return;
  }
}

void TSimFlexCopCard::NoteVoltage() {
  const uint32_t control = registers_[kLnbControl];
  const int volts = (control & kLnbPowerOffBit) ? 0 : (control & kLnb18VBit) ? 18 : 13;
  if (volts != lastVolts_) {
    lastVolts_ = volts;
    Record(events_, {TSimEventKind::Voltage, volts, {}});
  }
}

// --- I2C --------------------------------------------------------------------------

void TSimFlexCopCard::RunI2c(uint32_t command) {
  if (i2cStalled_) {
    i2cStatus_ = command;  // start still set: never done
    return;
  }
  const int port = static_cast<int>(command >> kI2cPortShift) & 3;
  const auto address7 = static_cast<uint8_t>(command & 0x7F);
  const bool read = (command & kI2cRead) != 0;
  const auto reg = static_cast<uint8_t>(command >> kI2cRegisterShift);
  const int extra = static_cast<int>(command >> kI2cExtraCountShift) & 3;

  TI2cTransfer transfer{port, static_cast<uint8_t>(address7 << 1 | (read ? 1 : 0)), reg, {}, false};
  if (i2cNaks_ > 0) {
    --i2cNaks_;
    i2cStatus_ = (command & ~kI2cDone) | kI2cAckError;
    Record(i2cTransfers_, std::move(transfer));
    return;
  }
  std::vector<uint8_t> bytes(1 + extra);
  if (!read) {
    bytes[0] = static_cast<uint8_t>(command >> kI2cDataShift);
    const uint32_t more = registers_[kI2cExtraData];
    for (int i = 0; i < extra; ++i) bytes[1 + i] = static_cast<uint8_t>(more >> (8 * i));
  }
  const bool acknowledged = I2cDeviceTransfer(port, address7, read, reg, bytes);
  transfer.Acknowledged = acknowledged;
  transfer.Bytes = bytes;
  Record(i2cTransfers_, std::move(transfer));
  if (!acknowledged) {
    i2cStatus_ = (command & ~kI2cDone) | kI2cAckError;
    return;
  }
  uint32_t status = (command & ~(kI2cStart | (0xFFu << kI2cDataShift))) | kI2cDone;
  if (read) {
    status |= uint32_t{bytes[0]} << kI2cDataShift;
    uint32_t more = 0;
    for (int i = 0; i < extra; ++i) more |= uint32_t{bytes[1 + i]} << (8 * i);
    registers_[kI2cExtraData] = more;
  } else {
    status |= command & (0xFFu << kI2cDataShift);
  }
  i2cStatus_ = status;
}

bool TSimFlexCopCard::I2cDeviceTransfer(int port, uint8_t address7, bool read, uint8_t reg, std::span<uint8_t> bytes) {
  if (port == kI2cPortDemodulator && address7 == kDemodAddress7) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const auto at = static_cast<uint8_t>(reg + i);
      if (read) {
        // Status polls and FIFO writes leave a message in the FIFO going.
        if (at != 0x0A) demod_.FlushDiseqc();
        bytes[i] = demod_.Read(at);
      } else {
        demod_.Write(at, bytes[i]);
      }
    }
    return true;
  }
  if (port == kI2cPortDemodulator && (address7 << 1) == 0xC0 + 2 * kTunerIndexFitted) {
    if (!demod_.RepeaterOpen() || read) return false;
    demod_.FlushDiseqc();
    demod_.CloseRepeater();
    std::vector<uint8_t> pll{reg};
    pll.insert(pll.end(), bytes.begin(), bytes.end());
    if (!tuner_.Write(pll)) return false;
    Record(events_, {TSimEventKind::TunerFrequency, *tuner_.FrequencyKHz(), pll});
    return true;
  }
  if (port == kI2cPortEeprom && (address7 & 0x78) == kEepromAddress7) {
    const uint32_t base = uint32_t(address7 & 7) << 8;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // The address wraps within its 256-byte page.
      const uint32_t at = base | static_cast<uint8_t>(reg + i);
      if (read) bytes[i] = eeprom_[at];
    }
    return true;
  }
  return false;
}

// --- SRAM -------------------------------------------------------------------------

void TSimFlexCopCard::SramAccess(uint32_t word) {
  const bool read = (word & kSramReadBit) != 0;
  const uint32_t chip = (word >> kSramChipShift) & 3;
  const uint32_t at = chip * 0x8000 + (word & kSramAddressMask);
  // The bridge decodes no more than the chips fitted: beyond them the bus
  // floats and a read returns what the bus carried last.
  const int programmed = SramSizeOf(registers_[kSramSize]);
  const bool decoded = programmed != 0 && programmed <= settings_.SramKilobytes && !sram_.empty();
  uint8_t data = static_cast<uint8_t>(word >> kSramDataShift);
  if (read) {
    data = decoded ? sram_[at % sram_.size()] : sramBus_;
  } else if (decoded) {
    sram_[at % sram_.size()] = data;
  }
  sramBus_ = data;
  registers_[kSramAccess] = (word & ~(0xFFu << kSramDataShift) & ~kSramBusy) | uint32_t{data} << kSramDataShift;
}

// --- front end --------------------------------------------------------------------

void TSimFlexCopCard::ToneChanged(bool on) { Record(events_, {TSimEventKind::Tone, on ? 1 : 0, {}}); }

void TSimFlexCopCard::DiseqcMessage(std::span<const uint8_t> bytes) {
  Record(events_, {TSimEventKind::DiseqcMessage, 0, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  dish_.Message(bytes, clock_.Now());
}

void TSimFlexCopCard::ToneBurst(char burst) {
  Record(events_, {TSimEventKind::Burst, burst, {}});
  dish_.Burst(burst);
}

std::optional<TSkyMatch> TSimFlexCopCard::LockedOnLocked() {
  const uint32_t control = ReadBridge(kLnbControl);
  if (!(control & kFrontEndRunBit) || !tuner_.FrequencyKHz()) return std::nullopt;
  TDishView view;
  view.Powered = !(control & kLnbPowerOffBit);
  view.Volt18 = (control & kLnb18VBit) != 0;
  view.Tone = demod_.ToneOn();
  view.SwitchInput = dish_.SwitchInput();
  view.Burst = dish_.LastBurst();
  view.Position = dish_.Position(clock_.Now());
  return sky_->Receive(view, *tuner_.FrequencyKHz(), demod_.SymbolRate());
}

TSimSignal TSimFlexCopCard::Signal() {
  const auto match = LockedOnLocked();
  if (!match) return {};
  return {true, match->Transponder->Strength, match->Transponder->Quality, match->Transponder->Snr};
}

// --- DMA ring ---------------------------------------------------------------------

bool TSimFlexCopCard::Alloc(std::span<const uint8_t> input, std::span<uint8_t> output) {
  if (input.size() < 4 || output.size() < kAllocationRecordSize) return false;
  const uint32_t size = GetLe32(input, 0);
  if (size == 0 || size > kAllocationStride) return false;
  if (std::none_of(allocations_.begin(), allocations_.end(), [](const auto& a) { return a.Held; })) {
    allocations_.clear();
  }
  const auto index = static_cast<uint32_t>(allocations_.size());
  TCommonAllocation allocation{size, kDriverAddressBase + index * kAllocationStride,
                               kBusAddressBase + index * kAllocationStride, true, std::vector<uint8_t>(size)};
  const TCommonBuffer record{allocation.DriverAddress, allocation.BusAddress};
  allocations_.push_back(std::move(allocation));
  const auto bytes = record.Encode();
  std::copy(bytes.begin(), bytes.end(), output.begin());
  return true;
}

bool TSimFlexCopCard::Free(std::span<const uint8_t> input) {
  if (input.size() < 4) return false;
  const uint32_t index = GetLe32(input, 0);
  if (index >= allocations_.size() || !allocations_[index].Held) return false;
  allocations_[index].Held = false;
  allocations_[index].Memory.clear();
  if (ring_ && ring_->Allocation == index) {
    ring_.reset();
    stream_ = {};
  }
  return true;
}

bool TSimFlexCopCard::Start(std::span<const uint8_t> input, std::span<uint8_t> output) {
  if (input.size() < kBufferingRecordSize || output.size() < kBufferingRecordSize) return false;
  const auto record = TStartBufferingRecord::Decode(input.first<kBufferingRecordSize>());
  auto held = [&](uint32_t driverAddress) {
    return std::find_if(allocations_.begin(), allocations_.end(),
                        [&](const auto& a) { return a.Held && a.DriverAddress == driverAddress; });
  };
  const auto a = held(record.BufferA);
  if (a == allocations_.end() || held(record.BufferB) == allocations_.end()) return false;
  if (record.BlockCount == 0 || record.BlockCount > 255 || record.BlockSize != kStreamBlockSize ||
      uint64_t{record.BlockCount} * kStreamBlockSize > a->Size) {
    return false;
  }
  ring_ = TRing{static_cast<int>(record.BlockCount), 0, static_cast<std::size_t>(a - allocations_.begin())};
  stream_ = {};
  std::copy(input.begin(), input.begin() + kBufferingRecordSize, output.begin());
  output[0] = ring_->First;
  return true;
}

bool TSimFlexCopCard::Copy(std::span<const uint8_t> input) {
  if (input.size() < kBufferingRecordSize || !ring_) return false;
  const auto record = TCopyBlockRecord::Decode(input.first<kBufferingRecordSize>());
  if (record.BlockIndex < ring_->First || record.BlockIndex >= uint32_t{ring_->First} + ring_->Blocks ||
      record.ByteCount > kStreamBlockSize || record.Destination == 0) {
    return false;
  }
  const std::vector<uint8_t>& memory = allocations_[ring_->Allocation].Memory;
  const std::size_t from = std::size_t{record.BlockIndex - ring_->First} * kStreamBlockSize;
  // The driver writes into the caller's memory at the address it was given.
  std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(record.Destination)), memory.data() + from,
              record.ByteCount);
  return true;
}

bool TSimFlexCopCard::SetState(std::span<const uint8_t> input) {
  if (input.size() < kChannelStateSize) return false;
  const auto state = TChannelState::Decode(input.first<kChannelStateSize>());
  if (state.Channel > 1) return false;
  channels_[state.Channel] = state;
  return true;
}

bool TSimFlexCopCard::GetState(std::span<const uint8_t> input, std::span<uint8_t> output) {
  if (input.size() < kChannelStateSize || output.size() < kChannelStateSize) return false;
  const uint32_t channel = GetLe32(input, 0);
  if (channel > 1) return false;
  AdvanceRing();
  const auto bytes = channels_[channel].Encode();
  std::copy(bytes.begin(), bytes.end(), output.begin());
  return true;
}

bool TSimFlexCopCard::Streaming() const {
  const auto control = registers_.find(kStreamControl);
  const auto dma = registers_.find(kDma1Address0);
  return ring_ && control != registers_.end() && (control->second & kStreamingOn) == kStreamingOn &&
         dma != registers_.end() && (dma->second & 1) && channels_[0].Running();
}

void TSimFlexCopCard::AdvanceRing() {
  if (ringStalled_) return;
  const auto match = Streaming() ? LockedOnLocked() : std::nullopt;
  if (!match) {
    stream_ = {};
    return;
  }
  const auto now = clock_.Now();
  if (stream_.Transponder != match->Transponder) {
    stream_ = {};
    auto& source = sources_[match->Transponder];
    if (!source) {
      try {
        source = std::make_unique<TSimTsSource>(*match->Transponder);
      } catch (const std::exception&) {
        sources_.erase(match->Transponder);
        return;  // an unreadable stream delivers nothing, like a dead transponder
      }
      source->Skip(streamOffset_);
    }
    stream_.Source = source.get();
    stream_.Transponder = match->Transponder;
    stream_.Start = now;
  }
  const auto elapsed = std::chrono::duration<long double>(now - stream_.Start).count();
  const auto due = static_cast<uint64_t>(elapsed * stream_.Source->BitRate() / 8 / kStreamBlockSize);
  if (due <= stream_.BlocksDone) return;
  // A reader that fell behind by more than the ring finds only the newest.
  const uint64_t missed = due - stream_.BlocksDone;
  const uint64_t fill = std::min<uint64_t>(missed, static_cast<uint64_t>(ring_->Blocks));
  stream_.Source->Skip((missed - fill) * kStreamBlockSize);
  for (uint64_t i = 0; i < fill; ++i) FillNextBlock();
  stream_.BlocksDone = due;
}

void TSimFlexCopCard::FillNextBlock() {
  TChannelState& state = channels_[0];
  int next = state.CurrentBlock + 1;
  if (next > state.LastBlock || next < state.FirstBlock) next = state.FirstBlock;
  const std::size_t slot = static_cast<std::size_t>(next - ring_->First) % static_cast<std::size_t>(ring_->Blocks);
  std::vector<uint8_t>& memory = allocations_[ring_->Allocation].Memory;
  stream_.Source->Read(std::span<uint8_t>(memory.data() + slot * kStreamBlockSize, kStreamBlockSize));
  for (TChannelState& channel : channels_) channel.CurrentBlock = static_cast<uint8_t>(ring_->First + slot);
}

// --- records and faults -----------------------------------------------------------

std::vector<std::pair<uint32_t, uint32_t>> TSimFlexCopCard::RegisterWrites() const {
  std::lock_guard lock(mutex_);
  return {registerWrites_.begin(), registerWrites_.end()};
}

std::vector<TI2cTransfer> TSimFlexCopCard::I2cTransfers() const {
  std::lock_guard lock(mutex_);
  return {i2cTransfers_.begin(), i2cTransfers_.end()};
}

std::vector<TSimEvent> TSimFlexCopCard::Events() {
  std::lock_guard lock(mutex_);
  demod_.FlushDiseqc();
  return {events_.begin(), events_.end()};
}

void TSimFlexCopCard::ClearRecords() {
  std::lock_guard lock(mutex_);
  registerWrites_.clear();
  i2cTransfers_.clear();
  events_.clear();
}

uint32_t TSimFlexCopCard::Register(uint32_t offset) const {
  std::lock_guard lock(mutex_);
  if (offset == kI2cCommand) return i2cStatus_;
  const auto found = registers_.find(offset);
  return found == registers_.end() ? 0 : found->second;
}

uint8_t TSimFlexCopCard::DemodRegister(uint8_t reg) {
  std::lock_guard lock(mutex_);
  return demod_.Read(reg);
}

std::optional<TSkyMatch> TSimFlexCopCard::LockedOn() {
  std::lock_guard lock(mutex_);
  demod_.FlushDiseqc();
  return LockedOnLocked();
}

int TSimFlexCopCard::DishPosition() const {
  std::lock_guard lock(mutex_);
  return dish_.Position(clock_.Now());
}

int TSimFlexCopCard::CommonBuffersHeld() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(
      std::count_if(allocations_.begin(), allocations_.end(), [](const auto& a) { return a.Held; }));
}

void TSimFlexCopCard::RefuseRequest(TFlexCopRequest code, int times) {
  std::lock_guard lock(mutex_);
  if (times == 0) {
    refusals_.erase(static_cast<uint32_t>(code));
  } else {
    refusals_[static_cast<uint32_t>(code)] = times;
  }
}

void TSimFlexCopCard::InjectI2cNaks(int count) {
  std::lock_guard lock(mutex_);
  i2cNaks_ = count;
}

void TSimFlexCopCard::SetI2cStalled(bool stalled) {
  std::lock_guard lock(mutex_);
  i2cStalled_ = stalled;
}

void TSimFlexCopCard::SetDiseqcNeverIdle(bool neverIdle) {
  std::lock_guard lock(mutex_);
  demod_.SetNeverIdle(neverIdle);
}

void TSimFlexCopCard::SetRingStalled(bool stalled) {
  std::lock_guard lock(mutex_);
  ringStalled_ = stalled;
}

void TSimFlexCopCard::SetStreamOffset(uint32_t bytes) {
  std::lock_guard lock(mutex_);
  streamOffset_ = bytes;
}

}  // namespace quelm::sim
