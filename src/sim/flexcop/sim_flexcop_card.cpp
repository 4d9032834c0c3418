/*
 * Emulates a FlexCop bridge behind device-control requests. Request decodes each little-endian
 * request record and dispatches it to register reads and writes, common-buffer allocation, ring
 * start and stop, block copies and channel-state records, all under one mutex. Register writes
 * drive an I2C master that reaches the demodulator, the tuner through the demodulator's repeater,
 * and an EEPROM holding the MAC. They also drive SRAM access and the front-end control word that
 * powers the LNB and releases reset. No thread runs the DMA ring: it catches up lazily on certain
 * register writes, block copies and status queries, filling as many blocks as the transponder's
 * bit rate owes since streaming began.
 */
#include "sim/flexcop/sim_flexcop_card.h"

#include <algorithm>
#include <cstring>

namespace quelm::sim {

namespace {

// Request codes of the kernel driver: device type 0x22, buffered, any access.
constexpr uint32_t kReadRegister = 0x222008;
constexpr uint32_t kWriteRegister = 0x22200C;
constexpr uint32_t kAllocCommonBuffer = 0x222018;
constexpr uint32_t kFreeCommonBuffer = 0x22201C;
constexpr uint32_t kStartBuffering = 0x222028;
constexpr uint32_t kStopBuffering = 0x22202C;
constexpr uint32_t kCopyBlock = 0x222030;
constexpr uint32_t kSetChannelState = 0x222034;
constexpr uint32_t kGetStreamStatus = 0x222038;
// Smallest record each request kind accepts; a shorter input or output fails the request.
constexpr std::size_t kAllocationRecord = 24;
constexpr std::size_t kBufferingRecord = 40;
constexpr std::size_t kChannelRecord = 48;

// The bridge's registers.
constexpr uint32_t kDma1Address0 = 0x000;
constexpr uint32_t kDma1Size = 0x004;
constexpr uint32_t kDma1Address1 = 0x00C;
constexpr uint32_t kDma2Address0 = 0x010;
constexpr uint32_t kDma2Size = 0x014;
constexpr uint32_t kDma2Address1 = 0x01C;
constexpr uint32_t kI2cControl = 0x100;
constexpr uint32_t kI2cMoreData = 0x104;
constexpr uint32_t kFrontEndControl = 0x204;
constexpr uint32_t kStreamControl = 0x208;
constexpr uint32_t kResetControl = 0x210;
constexpr uint32_t kSramAccess = 0x700;
constexpr uint32_t kSramDestinations = 0x714;
constexpr uint32_t kSramSize = 0x71C;

constexpr uint32_t kLnbOff = 0x1;          // 0x204 bit 0
constexpr uint32_t kLnb18V = 0x4;          // 0x204 bit 2
constexpr uint32_t kFrontEndRun = 0x8;     // 0x204 bit 3: reset released
constexpr uint32_t kStreamBits = 0x38000;  // 0x208

// 0x100, the I2C master.
constexpr uint32_t kI2cGo = 1u << 24;
constexpr uint32_t kI2cReading = 1u << 25;
constexpr uint32_t kI2cNoAck = 1u << 30;
constexpr uint32_t kI2cFinished = 1u << 31;
constexpr uint32_t kI2cDataField = 0xFFu << 16;
// Port numbers as carried in bits 28-29 of the I2C command word.
constexpr int kPortFrontEnd = 1;
constexpr int kPortEeprom = 2;
// A 400 kHz bus: 2.5 us a bit, nine bits a byte with its acknowledge.
constexpr auto kI2cBit = std::chrono::nanoseconds(2500);

// 0x700: address in bits 0-14, read in 15, data in 16-23, chip in 28-29.
constexpr uint32_t kSramRead = 1u << 15;
constexpr uint32_t kSramInChip = 0x7FFF;
// Each chip spans 32 KB, so an SRAM address is chip * 0x8000 plus the low 15 bits of the access
// word.
constexpr uint32_t kSramChipBytes = 0x8000;

// The DMA ring.
constexpr uint32_t kBlockBytes = 512 * 188;
// Block length in 32-bit words shifted up by eight, with 2 in the low bits: 96256 bytes gives
// 24064 words.
constexpr uint32_t kBlockSizeWord = ((kBlockBytes / 4) << 8) | 2;
constexpr uint32_t kDriverAddressBase = 0x10000000;
constexpr uint32_t kBusAddressBase = 0x40000000;
// Allocation n gets driver address 0x10000000 + n * 0x02000000 and bus address 0x40000000 + n *
// 0x02000000; for example, allocation 2 has bus address 0x44000000.
constexpr uint32_t kAllocationStride = 0x02000000;  // larger than any ring buffer
constexpr uint8_t kEepromAddress7 = 0x50;           // eight pages of 256 bytes: 0x50..0x57
// The demodulator is matched by its 7-bit address (0x68), while the tuner is kept as the 8-bit
// write address and compared against address7 << 1.
constexpr uint8_t kDemodAddress7Fitted = 0xD0 >> 1;
constexpr uint8_t kTunerAddressFitted = 0xC2;

// Callers check the record size before reading, since span indexing does no bounds check.
uint32_t Le32(std::span<const uint8_t> bytes, std::size_t at) {
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
         uint32_t{bytes[at + 3]} << 24;
}

uint64_t Le64(std::span<const uint8_t> bytes, std::size_t at) {
  return uint64_t{Le32(bytes, at)} | uint64_t{Le32(bytes, at + 4)} << 32;
}

void PutLe(std::span<uint8_t> bytes, std::size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Size selected in 0x71C bits 16-17, KB; 0 for the unused code.
int SramModeOf(uint32_t sizeRegister) {
  // For example, a cleared register selects 64 KB, 0x10000 selects 32 KB and 0x30000 gives 0,
  // which leaves the SRAM undecoded.
  switch (sizeRegister & 0x30000) {
    case 0x10000: return 32;
    case 0x00000: return 64;
    case 0x20000: return 128;
    default: return 0;
  }
}

// Channel state fields.
constexpr std::size_t kRunning = 12;
constexpr std::size_t kCurrent = 36;
constexpr std::size_t kFirst = 37;
constexpr std::size_t kLast = 38;

}  // namespace

TSimFlexCopCard::TSimFlexCopCard(std::shared_ptr<const TSimSky> sky, TSimCardSettings settings, platform::IClock& clock)
    : sky_(std::move(sky)),
      settings_(settings),
      clock_(clock),
      demod_(*this, settings.DemodIdentification),
      dish_(*sky_, clock_.Now()),
      sram_(static_cast<std::size_t>(settings.SramKilobytes) * 1024) {
  // The MAC sits in the EEPROM from construction; the EEPROM branch of I2cDeviceTransfer ignores
  // writes, so it never changes.
  std::copy(settings_.Mac.begin(), settings_.Mac.end(), eeprom_.begin() + kMacAddress);
  // Power-on: LNB off, front end held in reset, nothing streaming.
  registers_[kFrontEndControl] = kLnbOff;
}

TSimFlexCopCard::~TSimFlexCopCard() = default;

template <typename T>
void TSimFlexCopCard::Record(std::deque<T>& list, T entry) {
  // Each record list is bounded: at kRecordLimit entries, the oldest is dropped for the new one.
  if (list.size() == kRecordLimit) list.pop_front();
  list.push_back(std::move(entry));
}

// --- requests -------------------------------------------------------------------

bool TSimFlexCopCard::Refused(uint32_t code) {
  const auto refusal = refusals_.find(code);
  if (refusal == refusals_.end()) return false;
  // A positive count refuses that many calls and then lifts itself. With a count of 2, the first
  // call drops it to 1, the second erases the entry, and the third passes. A negative count never
  // reaches zero, so it refuses forever.
  if (refusal->second > 0 && --refusal->second == 0) refusals_.erase(refusal);
  return true;
}

bool TSimFlexCopCard::Request(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output) {
  // The card lock serializes requests with every test hook below.
  std::lock_guard lock(mutex_);
  if (Refused(code)) return false;
  switch (code) {
    case kReadRegister:
      if (input.size() < 4 || output.size() < 4) return false;
      PutLe(output, 0, ReadBridge(Le32(input, 0)));
      return true;
    case kWriteRegister:
      if (input.size() < 8) return false;
      WriteBridge(Le32(input, 0), Le32(input, 4));
      return true;
    case kAllocCommonBuffer: return Alloc(input, output);
    case kFreeCommonBuffer: return Free(input);
    case kStartBuffering: return Start(input, output);
    case kStopBuffering:
      // Stop needs the first word to be all ones. It drops the ring and the stream count but keeps
      // the allocations.
      if (input.size() < kBufferingRecord || Le32(input, 0) != 0xFFFFFFFF) return false;
      ring_.reset();
      stream_ = {};
      return true;
    case kCopyBlock: return Copy(input);
    case kSetChannelState: return SetState(input);
    case kGetStreamStatus: return GetState(input, output);
    default: return false;
  }
}

// --- bridge registers -----------------------------------------------------------

uint32_t TSimFlexCopCard::ReadBridge(uint32_t offset) {
  // Reading the I2C control word first settles a transfer whose time has passed; the reset
  // register always reads zero.
  if (offset == kI2cControl) return I2cStatus();
  if (offset == kResetControl) return 0;  // self-clearing
  const auto found = registers_.find(offset);
  return found == registers_.end() ? 0 : found->second;
}

void TSimFlexCopCard::WriteBridge(uint32_t offset, uint32_t value) {
  Record(registerWrites_, {offset, value});
  switch (offset) {
    case kI2cControl:
      // Called for its side effect: a transfer that has run its time is marked over before Busy is
      // tested, so a finished master accepts the new command.
      I2cStatus();            // finish what is over
      if (i2c_.Busy) return;  // the master takes no command while one runs
      if (value & kI2cGo) {
        RunI2c(value);
        AdvanceRing();
      } else {
        // Without the go bit, the write only stages the command word and clears any NAK.
        i2c_.Command = value;
        i2c_.Nak = false;
      }
      return;
    case kSramAccess: SramAccess(value); return;
    case kResetControl:
      if (value != 0) ResetBridge();
      return;
    case kFrontEndControl: {
      const bool wasRunning = FrontEndRunning();
      registers_[offset] = value;
      if (!FrontEndRunning()) {
        // Held in reset, the demodulator and the tuner lose their settings.
        demod_.Reset(clock_.Now());
        tuner_.Reset();
      }
      // Any change between reset and run restarts acquisition; NoteVoltage can restart it again if
      // the LNB voltage changed as well.
      if (wasRunning != FrontEndRunning()) demod_.RestartAcquisition(clock_.Now());
      NoteVoltage();
      AdvanceRing();
      return;
    }
    default:
      registers_[offset] = value;
      // Stream control and the first DMA address are, with I2C commands and front-end writes, the
      // register writes that let the ring catch up.
      if (offset == kStreamControl || offset == kDma1Address0) AdvanceRing();
      return;
  }
}

void TSimFlexCopCard::ResetBridge() {
  // The bridge's functions start afresh: I2C master, DMA, stream, SRAM set-up.
  // The front-end control register (LNB and reset line) keeps its value.
  i2c_ = {};
  // The ring, the allocations and channel records belong to the request layer and survive a bridge
  // reset; only stream_ is cleared, so block counting restarts.
  for (uint32_t offset : {kDma1Address0, kDma1Size, kDma1Address1, kDma2Address0, kDma2Size, kDma2Address1,
                          kStreamControl, kSramDestinations, kSramSize}) {
    registers_.erase(offset);
  }
  stream_ = {};
}

bool TSimFlexCopCard::FrontEndRunning() const {
  const auto found = registers_.find(kFrontEndControl);
  return found != registers_.end() && (found->second & kFrontEndRun) != 0;
}

void TSimFlexCopCard::NoteVoltage() {
  const uint32_t control = registers_[kFrontEndControl];
  // For example, 0x8 gives 13 V, 0xC gives 18 V, and any value with bit 0 set gives 0 V whatever
  // bit 2 says.
  const int volts = (control & kLnbOff) ? 0 : (control & kLnb18V) ? 18 : 13;
  // Only a change records an event and restarts acquisition, so rewriting the same voltage is
  // silent.
  if (volts != lastVolts_) {
    lastVolts_ = volts;
    demod_.RestartAcquisition(clock_.Now());
    Record(events_, {TSimEventKind::Voltage, volts, {}});
  }
}

// --- I2C --------------------------------------------------------------------------

uint32_t TSimFlexCopCard::I2cStatus() {
  // A stalled transfer never finishes here; only SetI2cStalled(false) clears it.
  if (i2c_.Busy && !i2c_.Stalled && WireNow() >= i2c_.Ends) {
    i2c_.Busy = false;
    if (!i2c_.Nak) i2c_.Done = true;
  }
  // Bit 31 tells that a transfer has completed at some time; only bit 24
  // tells whether the one just started is over.
  uint32_t word = i2c_.Command & ~(kI2cGo | kI2cNoAck | kI2cFinished);
  if (i2c_.Busy) word |= kI2cGo;
  if (!i2c_.Busy && i2c_.Nak) word |= kI2cNoAck;
  if (i2c_.Done) word |= kI2cFinished;
  // Read data appears in bits 16-23 only once a read has finished with an acknowledge.
  if (!i2c_.Busy && !i2c_.Nak && (i2c_.Command & kI2cReading)) {
    word = (word & ~kI2cDataField) | uint32_t{i2c_.ReadByte} << 16;
  }
  return word;
}

void TSimFlexCopCard::RunI2c(uint32_t command) {
  // Field layout, by example: port 1, no extra bytes, register 0x0D and address 0x68, with go set,
  // is the word 0x11000D68.
  const int port = static_cast<int>(command >> 28) & 3;
  const auto address7 = static_cast<uint8_t>(command & 0x7F);
  const bool read = (command & kI2cReading) != 0;
  const auto reg = static_cast<uint8_t>(command >> 8);
  const int extra = static_cast<int>(command >> 26) & 3;
  const auto now = WireNow();

  i2c_.Command = command;
  i2c_.Busy = true;
  i2c_.Nak = false;
  if (i2cStalled_) {
    i2c_.Stalled = true;
    return;
  }
  // Start and address byte: an absent device is known after these.
  const auto addressed = now + kI2cBit * 10;
  TI2cTransfer transfer{port, static_cast<uint8_t>(address7 << 1 | (read ? 1 : 0)), reg, {}, false};
  // Each injected NAK consumes one command and records the transfer as unacknowledged with no
  // bytes.
  if (i2cNaks_ > 0) {
    --i2cNaks_;
    i2c_.Nak = true;
    i2c_.Ends = addressed;
    Record(i2cTransfers_, std::move(transfer));
    return;
  }
  // A transfer carries 1 + extra bytes. A write takes the first from bits 16-23 and the rest from
  // 0x104, low byte first.
  std::vector<uint8_t> bytes(1 + extra);
  if (!read) {
    bytes[0] = static_cast<uint8_t>(command >> 16);
    const uint32_t more = registers_[kI2cMoreData];
    for (int i = 0; i < extra; ++i) bytes[1 + i] = static_cast<uint8_t>(more >> (8 * i));
  }
  const bool acknowledged = I2cDeviceTransfer(port, address7, read, reg, bytes);
  transfer.Acknowledged = acknowledged;
  transfer.Bytes = bytes;
  Record(i2cTransfers_, std::move(transfer));
  if (!acknowledged) {
    i2c_.Nak = true;
    i2c_.Ends = addressed;
    return;
  }
  // Write: address, register, data bytes, stop. Read: address, register,
  // repeated start, address, data bytes, stop.
  const int bits = read ? 1 + 9 + 9 + 1 + 9 + 9 * (1 + extra) + 1 : 1 + 9 + 9 + 9 * (1 + extra) + 1;
  i2c_.Ends = now + kI2cBit * bits;
  if (read) {
    i2c_.ReadByte = bytes[0];
    uint32_t more = 0;
    for (int i = 0; i < extra; ++i) more |= uint32_t{bytes[1 + i]} << (8 * i);
    // The extra bytes of a read come back in 0x104, low byte first, mirroring how a write takes
    // them.
    registers_[kI2cMoreData] = more;
  }
}

bool TSimFlexCopCard::I2cDeviceTransfer(int port, uint8_t address7, bool read, uint8_t reg, std::span<uint8_t> bytes) {
  const auto sky = clock_.Now();
  const auto wire = WireNow();
  if (port == kPortFrontEnd && address7 == kDemodAddress7Fitted) {
    if (!FrontEndRunning()) return false;  // a chip in reset does not answer
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // The register address auto-increments and wraps at eight bits.
      const auto at = static_cast<uint8_t>(reg + i);
      if (read) {
        bytes[i] = demod_.Read(at, sky, wire);
      } else {
        demod_.Write(at, bytes[i], sky, wire);
      }
    }
    return true;
  }
  if (port == kPortFrontEnd && (address7 << 1) == kTunerAddressFitted) {
    // The tuner answers only writes made through an open repeater, and each attempt closes it
    // again, so every tuner write needs the repeater reopened first.
    if (!FrontEndRunning() || !demod_.RepeaterOpen() || read) return false;
    demod_.CloseRepeater();
    // The tuner sees the register byte followed by the data bytes as one write.
    std::vector<uint8_t> pll{reg};
    pll.insert(pll.end(), bytes.begin(), bytes.end());
    if (!tuner_.Write(pll)) return false;
    demod_.RestartAcquisition(clock_.Now());
    Record(events_, {TSimEventKind::TunerFrequency, tuner_.FrequencyKHz().value_or(0), pll});
    return true;
  }
  if (port == kPortEeprom && (address7 & 0x78) == kEepromAddress7) {
    // The low three address bits pick the page: address 0x53, register 0xFF with two bytes reads
    // 0x3FF and then 0x300.
    const uint32_t base = uint32_t(address7 & 7) << 8;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // The address wraps within its 256-byte page.
      const uint32_t at = base | static_cast<uint8_t>(reg + i);
      // Writes are acknowledged but leave the EEPROM unchanged.
      if (read) bytes[i] = eeprom_[at];
    }
    return true;
  }
  return false;
}

// --- SRAM -------------------------------------------------------------------------

void TSimFlexCopCard::SramAccess(uint32_t word) {
  const bool read = (word & kSramRead) != 0;
  const uint32_t select = (word >> 28) & 3;
  // In 64 KB mode the chips answer from select 1 on.
  const int mode = SramModeOf(registers_[kSramSize]);
  // For example, in 64 KB mode select 1 maps to chip 0, while select 0 wraps to chip 3.
  const uint32_t chip = (select - (mode == 64 ? 1 : 0)) & 3;
  const uint32_t at = chip * kSramChipBytes + (word & kSramInChip);
  // The bridge decodes no more than the chips fitted: beyond them the bus
  // floats and a read returns what the bus carried last; fewer address lines
  // than the mode has make the fitted chips appear again higher up.
  const bool decoded = mode != 0 && mode <= settings_.SramKilobytes && !sram_.empty();
  uint8_t data = static_cast<uint8_t>(word >> 16);
  if (read) {
    data = decoded ? sram_[at % sram_.size()] : sramBus_;
  } else if (decoded) {
    sram_[at % sram_.size()] = data;
  }
  sramBus_ = data;
  // The register keeps the access word with bits 16-23 replaced by the byte moved and bit 31
  // cleared.
  registers_[kSramAccess] = (word & ~(0xFFu << 16) & ~(1u << 31)) | uint32_t{data} << 16;
}

// --- front end --------------------------------------------------------------------

void TSimFlexCopCard::ToneChanged(bool on) {
  // Every change to what the dish sees restarts acquisition, as tone, DiSEqC and burst all do
  // here.
  demod_.RestartAcquisition(clock_.Now());
  Record(events_, {TSimEventKind::Tone, on ? 1 : 0, {}});
}

void TSimFlexCopCard::DiseqcMessage(std::span<const uint8_t> bytes) {
  Record(events_, {TSimEventKind::DiseqcMessage, 0, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  dish_.Message(bytes, clock_.Now());
  demod_.RestartAcquisition(clock_.Now());
}

void TSimFlexCopCard::ToneBurst(char burst) {
  Record(events_, {TSimEventKind::Burst, burst, {}});
  dish_.Burst(burst);
  demod_.RestartAcquisition(clock_.Now());
}

std::optional<TSkyMatch> TSimFlexCopCard::Receiving(int64_t symbolRate) {
  const uint32_t control = ReadBridge(kFrontEndControl);
  // There is no signal unless the front end is out of reset and the tuner holds a frequency.
  if (!(control & kFrontEndRun) || !tuner_.FrequencyKHz()) return std::nullopt;
  TDishView view;
  view.Powered = !(control & kLnbOff);
  view.Volt18 = (control & kLnb18V) != 0;
  view.Tone = demod_.ToneOn();
  view.SwitchInput = dish_.SwitchInput();
  view.Burst = dish_.LastBurst();
  view.Position = dish_.Position(clock_.Now());
  return sky_->Receive(view, *tuner_.FrequencyKHz(), symbolRate);
}

std::optional<TSimCarrier> TSimFlexCopCard::Carrier(int64_t symbolRate) {
  const auto match = Receiving(symbolRate);
  if (!match) return std::nullopt;
  const TSkyTransponder& t = *match->Transponder;
  // Only a satellite with a non-negative position takes its start time from the dish's arrival;
  // any other uses a default time.
  const auto since = match->Satellite->Position >= 0 ? dish_.Arrival() : TTime{};
  // The transponder's symbol rate is scaled by 1000 for the carrier.
  return TSimCarrier{&t, since, int64_t{t.SymbolRate} * 1000, t.Inverted, t.Strength, t.Quality, t.Snr};
}

std::optional<TSkyMatch> TSimFlexCopCard::LockedOnLocked() {
  // The demodulator is brought up to wire time before its lock is judged; the caller must already
  // hold the card lock.
  demod_.Advance(WireNow());
  if (!demod_.FullLock(clock_.Now())) return std::nullopt;
  return Receiving(demod_.SymbolRate());
}

// --- DMA ring ---------------------------------------------------------------------

bool TSimFlexCopCard::Alloc(std::span<const uint8_t> input, std::span<uint8_t> output) {
  if (input.size() < 4 || output.size() < kAllocationRecord) return false;
  const uint32_t size = Le32(input, 0);
  if (size == 0 || size > kAllocationStride) return false;
  // When no allocation is held, the list is dropped, so indices and addresses start again at zero.
  // While any allocation is held, freed entries keep their slots and new ones go after them.
  if (std::none_of(allocations_.begin(), allocations_.end(), [](const auto& a) { return a.Held; })) {
    allocations_.clear();
  }
  const auto index = static_cast<uint32_t>(allocations_.size());
  TCommonAllocation allocation{size, kDriverAddressBase + index * kAllocationStride,
                               kBusAddressBase + index * kAllocationStride, true, std::vector<uint8_t>(size)};
  // The reply record is zeroed, then gets the driver address at byte 4 and the bus address at byte
  // 8.
  std::fill(output.begin(), output.begin() + kAllocationRecord, uint8_t{0});
  PutLe(output, 4, allocation.DriverAddress);
  PutLe(output, 8, allocation.BusAddress);
  allocations_.push_back(std::move(allocation));
  return true;
}

bool TSimFlexCopCard::Free(std::span<const uint8_t> input) {
  if (input.size() < 4) return false;
  const uint32_t index = Le32(input, 0);
  // Free takes an allocation index in allocation order, not an address.
  if (index >= allocations_.size() || !allocations_[index].Held) return false;
  allocations_[index].Held = false;
  allocations_[index].Memory.clear();
  // Freeing the ring's buffer stops the ring.
  if (ring_ && ring_->Allocation == index) {
    ring_.reset();
    stream_ = {};
  }
  return true;
}

bool TSimFlexCopCard::Start(std::span<const uint8_t> input, std::span<uint8_t> output) {
  if (input.size() < kBufferingRecord || output.size() < kBufferingRecord) return false;
  const uint32_t blocks = Le32(input, 4);
  const uint32_t bufferA = Le32(input, 8);
  const uint32_t bufferB = Le32(input, 12);
  const uint32_t blockSize = Le32(input, 16);
  auto held = [&](uint32_t driverAddress) {
    return std::find_if(allocations_.begin(), allocations_.end(),
                        [&](const auto& a) { return a.Held && a.DriverAddress == driverAddress; });
  };
  const auto a = held(bufferA);
  if (a == allocations_.end() || held(bufferB) == allocations_.end()) return false;
  // A ring needs 1 to 255 blocks of exactly kBlockBytes, all fitting in buffer A: 8 blocks need
  // 770048 bytes.
  if (blocks == 0 || blocks > 255 || blockSize != kBlockBytes || uint64_t{blocks} * kBlockBytes > a->Size) {
    return false;
  }
  // Where the ring starts is the driver's choice, and not the same each time.
  ++ringStarts_;
  // The first block number lies in 1..256-blocks, so the last one fits in a byte. For example, the
  // first start with MAC byte 0 and 8 blocks gives 1 + 61 % 248 = 62, so the last block is 69.
  const auto first = static_cast<uint8_t>(1 + (ringStarts_ * 61u + settings_.Mac[5] * 13u) % (256u - blocks));
  // Before the first block completes, the driver reports the ring's last.
  ring_ = TRing{static_cast<int>(blocks), first, static_cast<std::size_t>(a - allocations_.begin()),
                static_cast<uint8_t>(first + blocks - 1)};
  stream_ = {};
  // The reply echoes the request record with the first block number in byte 0.
  std::copy(input.begin(), input.begin() + kBufferingRecord, output.begin());
  output[0] = first;
  return true;
}

bool TSimFlexCopCard::Copy(std::span<const uint8_t> input) {
  // The ring catches up before the checks, so even a rejected copy advances it.
  AdvanceRing();
  if (input.size() < kBufferingRecord || !ring_) return false;
  const uint32_t index = Le32(input, 0);
  const uint64_t destination = Le64(input, 8);
  const uint32_t count = Le32(input, 16);
  // The index is a ring block number: with first 62 and 8 blocks, only 62..69 pass, and block 64
  // starts 2 * 96256 bytes into the buffer.
  if (index < ring_->First || index >= uint32_t{ring_->First} + ring_->Blocks || count != kBlockBytes ||
      destination == 0) {
    return false;
  }
  const std::vector<uint8_t>& memory = allocations_[ring_->Allocation].Memory;
  const std::size_t from = std::size_t{index - ring_->First} * kBlockBytes;
  // The driver writes into the caller's memory at the address it was given.
  std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(destination)), memory.data() + from, count);
  return true;
}

bool TSimFlexCopCard::SetState(std::span<const uint8_t> input) {
  if (input.size() < kChannelRecord) return false;
  const uint32_t channel = Le32(input, 0);
  // There are two channel records, 0 and 1, but only channel 0 is consulted by Streaming.
  if (channel > 1) return false;
  std::copy(input.begin(), input.begin() + kChannelRecord, channels_[channel].begin());
  return true;
}

bool TSimFlexCopCard::GetState(std::span<const uint8_t> input, std::span<uint8_t> output) {
  if (input.size() < kChannelRecord || output.size() < kChannelRecord) return false;
  const uint32_t channel = Le32(input, 0);
  if (channel > 1) return false;
  AdvanceRing();
  std::copy(channels_[channel].begin(), channels_[channel].end(), output.begin());
  // The current block is the driver's to report, whatever the caller stored.
  if (ring_) output[kCurrent] = ring_->Completed;
  return true;
}

// Any held allocation qualifies, not only the one the ring was started on.
bool TSimFlexCopCard::OnRing(uint32_t busAddress) const {
  return std::any_of(allocations_.begin(), allocations_.end(),
                     [&](const auto& a) { return a.Held && a.BusAddress == busAddress; });
}

bool TSimFlexCopCard::Streaming() const {
  auto reg = [&](uint32_t offset) {
    const auto found = registers_.find(offset);
    return found == registers_.end() ? 0u : found->second;
  };
  const uint32_t address0 = reg(kDma1Address0);
  const uint32_t address1 = reg(kDma1Address1);
  // The channel runs with both addresses started on held buffers, a size of
  // whole blocks and the stream switched on; the driver runs the ring the
  // channel state describes.
  const TChannelBytes& state = channels_[0];
  // The low bit of each address marks it started and is masked off with bit 1 before the lookup.
  // All three stream bits must be set, byte 12 must be nonzero, and bytes 37 and 38 must match the
  // ring's first and last blocks.
  return ring_ && (reg(kStreamControl) & kStreamBits) == kStreamBits && (address0 & 1) && (address1 & 1) &&
         OnRing(address0 & ~3u) && OnRing(address1 & ~3u) && reg(kDma1Size) == kBlockSizeWord && state[kRunning] != 0 &&
         state[kFirst] == ring_->First && state[kLast] == ring_->First + ring_->Blocks - 1;
}

void TSimFlexCopCard::AdvanceRing() {
  if (ringStalled_) return;
  // Losing streaming or lock clears the stream count, so a restart counts blocks from that moment.
  const auto match = Streaming() ? LockedOnLocked() : std::nullopt;
  if (!match) {
    stream_ = {};
    return;
  }
  const auto now = clock_.Now();
  // Sources are kept per transponder, so returning to one resumes its stream where it stopped,
  // while the block count starts afresh.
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
    }
    stream_.Source = source.get();
    stream_.Transponder = match->Transponder;
    stream_.Start = now;
  }
  const auto elapsed = std::chrono::duration<long double>(now - stream_.Start).count();
  // Blocks due are the elapsed seconds times the bit rate, over 8, over the block size. At
  // 38502400 bit/s that is 4812800 bytes a second, or 50 blocks a second.
  const auto due = static_cast<uint64_t>(elapsed * stream_.Source->BitRate() / 8 / kBlockBytes);
  if (due <= stream_.BlocksDone) return;
  // A reader that fell behind by more than the ring finds only the newest.
  const uint64_t missed = due - stream_.BlocksDone;
  // For example, an 8-block ring that is 20 blocks behind skips 12 blocks of stream and fills the
  // newest 8.
  const uint64_t fill = std::min<uint64_t>(missed, static_cast<uint64_t>(ring_->Blocks));
  stream_.Source->Skip((missed - fill) * kBlockBytes);
  for (uint64_t i = 0; i < fill; ++i) FillNextBlock();
  stream_.BlocksDone = due;
}

void TSimFlexCopCard::FillNextBlock() {
  int next = ring_->Completed + 1;
  // A Completed outside the ring, as well as the block after the last, wraps to the first.
  if (next < ring_->First || next >= ring_->First + ring_->Blocks) next = ring_->First;
  const std::size_t slot = static_cast<std::size_t>(next - ring_->First);
  // A pending stream offset is skipped once, just before the next block is read.
  if (streamOffset_ != 0) {
    stream_.Source->Skip(streamOffset_);
    streamOffset_ = 0;
  }
  // The block lands in the buffer the DMA channel names, whichever that is.
  std::vector<uint8_t> block(kBlockBytes);
  stream_.Source->Read(block);
  // If no held buffer matches the address or is large enough, the block is read but stored
  // nowhere, and it still counts as completed.
  const uint32_t target = registers_[kDma1Address0] & ~3u;
  for (TCommonAllocation& allocation : allocations_) {
    if (allocation.Held && allocation.BusAddress == target && allocation.Memory.size() >= (slot + 1) * kBlockBytes) {
      std::copy(block.begin(), block.end(), allocation.Memory.begin() + slot * kBlockBytes);
    }
  }
  ring_->Completed = static_cast<uint8_t>(next);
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
  // Events first advance the demodulator to wire time, as the lock and LNB queries do.
  demod_.Advance(WireNow());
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
  // This returns the staged I2C command rather than the status word, and settles no transfer.
  if (offset == kI2cControl) return i2c_.Command;
  const auto found = registers_.find(offset);
  return found == registers_.end() ? 0 : found->second;
}

std::optional<uint8_t> TSimFlexCopCard::SramByte(uint32_t at) const {
  std::lock_guard lock(mutex_);
  if (at >= sram_.size()) return std::nullopt;
  return sram_[at];
}

uint8_t TSimFlexCopCard::DemodRegister(uint8_t reg) {
  std::lock_guard lock(mutex_);
  return demod_.Read(reg, clock_.Now(), WireNow());
}

std::optional<TSkyMatch> TSimFlexCopCard::LockedOn() {
  std::lock_guard lock(mutex_);
  return LockedOnLocked();
}

uint8_t TSimFlexCopCard::LockStatus() {
  std::lock_guard lock(mutex_);
  demod_.Advance(WireNow());
  return demod_.LockStatus(clock_.Now());
}

TSimLnb TSimFlexCopCard::Lnb() {
  std::lock_guard lock(mutex_);
  demod_.Advance(WireNow());
  const uint32_t control = registers_[kFrontEndControl];
  const bool powered = !(control & kLnbOff);
  // Voltage and tone are reported only while the LNB is powered.
  return {powered, powered && (control & kLnb18V) != 0, powered && demod_.ToneOn()};
}

bool TSimFlexCopCard::FrontEndInReset() const {
  std::lock_guard lock(mutex_);
  return !FrontEndRunning();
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

void TSimFlexCopCard::RefuseCode(uint32_t code, int times) {
  std::lock_guard lock(mutex_);
  // Zero lifts a refusal; a negative count refuses forever, as Refused never counts it down to
  // zero.
  if (times == 0) {
    refusals_.erase(code);
  } else {
    refusals_[code] = times;
  }
}

void TSimFlexCopCard::InjectI2cNaks(int count) {
  std::lock_guard lock(mutex_);
  // The count replaces any NAKs still pending rather than adding to them.
  i2cNaks_ = count;
}

void TSimFlexCopCard::SetI2cStalled(bool stalled) {
  std::lock_guard lock(mutex_);
  i2cStalled_ = stalled;
  // Releasing a stall abandons the stalled transfer: the master returns to idle with no command,
  // NAK or finished flag.
  if (!stalled && i2c_.Stalled) i2c_ = {};
}

void TSimFlexCopCard::SetDiseqcNeverIdle(bool neverIdle) {
  std::lock_guard lock(mutex_);
  demod_.SetNeverIdle(neverIdle);
}

void TSimFlexCopCard::SetRingStalled(bool stalled) {
  std::lock_guard lock(mutex_);
  // While stalled, the ring neither fills nor resets. On release, the backlog since streaming
  // began is delivered, capped at the ring's size.
  ringStalled_ = stalled;
}

void TSimFlexCopCard::SetStreamOffset(uint32_t bytes) {
  std::lock_guard lock(mutex_);
  // The offset is consumed by the next filled block.
  streamOffset_ = bytes;
}

}  // namespace quelm::sim
