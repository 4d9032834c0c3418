// A stand-in for the SkyStar2 vendor library, for tests and for trying the
// skydll card kind without the card: it exports the same fifteen functions,
// keeps the records it is given, reports lock when the tuner record names a
// transponder of a simulated sky, and plays that transponder's TS file into
// its ring at the file's bit rate while streaming is on.
#include "sim/skydll/skydll_standin.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/sky/sim_sky.h"
#include "sim/sky/sim_ts_source.h"

using quelm::sim::TDishView;
using quelm::sim::TSimSky;
using quelm::sim::TSimTsSource;
using namespace std::chrono_literals;

#if defined(_WIN32)
#define STANDIN_EXPORT extern "C" __declspec(dllexport)
#else
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// The library's own view of the memory it shares with its caller, kept
// apart from the card kind's so that a wrong offset or value on that side
// shows as a call this side refuses. 32-bit words, little-endian.
constexpr int32_t kAdapterRecordBytes = 352;
constexpr int32_t kStreamRecordBytes = 36;
constexpr int32_t kPidMaskRecordBytes = 160;
constexpr int32_t kTunerRecordBytes = 128;
// The first word of the adapter and stream records when in use; the stream
// record's second word.
constexpr uint32_t kInUse = 0x8000;
constexpr uint32_t kStreamOne = 1;
// PID mask record: mode, count, 16 PIDs, 16 flags. The mask that passes
// every packet, which is the one streaming needs.
constexpr std::size_t kMaskModeAt = 0, kMaskCountAt = 4, kMaskPidsAt = 8, kMaskFlagsAt = 72, kMaskSlots = 16;
constexpr uint32_t kPassAllMode = 0x8000, kPassAllPid = 0x1FFF, kPassAllFlag = 0x8000;
// Tuner record.
constexpr std::size_t kFrequencyAt = 0;   // kHz as broadcast
constexpr std::size_t kLoAt = 4;          // kHz
constexpr std::size_t kSymbolRateAt = 8;  // kS/s
constexpr std::size_t kConstantAt = 12;
constexpr std::size_t kVoltageAt = 16;  // 1: 13 V, 0: 18 V
constexpr std::size_t kToneAt = 20;     // 1: 22 kHz
constexpr std::size_t kLnbCodeAt = 24;
constexpr std::size_t kLockAt = 32;
constexpr std::size_t kStrengthByteAt = 66;
constexpr uint32_t kConstant = 6;
constexpr uint32_t kLockedValue = 3;
// The ring: a header page (the caller's read offset at 12, bytes available,
// data size), then the data; handed out for one queue only.
constexpr std::size_t kAvailableAt = 16, kDataSizeAt = 20, kDataAt = 4096;
constexpr int32_t kStreamQueue = 15;

uint32_t WordAt(const uint8_t* bytes, std::size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 | uint32_t{bytes[offset + 2]} << 16 |
         uint32_t{bytes[offset + 3]} << 24;
}
void SetWordAt(uint8_t* bytes, std::size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

bool PassesEverything(const uint8_t* mask) {
  if (WordAt(mask, kMaskModeAt) != kPassAllMode || WordAt(mask, kMaskCountAt) != 1) return false;
  for (std::size_t i = 0; i < kMaskSlots; ++i) {
    if (WordAt(mask, kMaskPidsAt + 4 * i) != kPassAllPid || WordAt(mask, kMaskFlagsAt + 4 * i) != kPassAllFlag)
      return false;
  }
  return true;
}

constexpr std::size_t kPacket = 188;
constexpr std::size_t kMaxCalls = 100000;

struct TSettings {
  std::string Sky;                         // sky file; empty: nothing ever locks
  int32_t OpenResult = 0;                  // what SkyOpen returns
  int32_t Adapters = 1;                    // the adapter count
  int32_t HandleValue = 0;                 // what SkyAdapterGetHandle writes
  int32_t NullRingAsks = 0;                // this many ring address requests get 0
  std::size_t RingBytes = 1000 * kPacket;  // the data area
};

TSettings ParseSettings(const std::string& text) {
  TSettings settings;
  std::istringstream in(text);
  std::string pair;
  while (std::getline(in, pair, ';')) {
    const auto equals = pair.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = pair.substr(0, equals), value = pair.substr(equals + 1);
    if (key == "sky")
      settings.Sky = value;
    else if (key == "open")
      settings.OpenResult = std::atoi(value.c_str());
    else if (key == "adapters")
      settings.Adapters = std::atoi(value.c_str());
    else if (key == "handle")
      settings.HandleValue = std::atoi(value.c_str());
    else if (key == "nullring")
      settings.NullRingAsks = std::atoi(value.c_str());
    else if (key == "ring")
      settings.RingBytes = static_cast<std::size_t>(std::max(1, std::atoi(value.c_str()))) * kPacket;
    else if (key == "ringbytes")
      settings.RingBytes = static_cast<std::size_t>(std::max(1, std::atoi(value.c_str())));
  }
  return settings;
}

class TStandIn {
 public:
  ~TStandIn() { StopWriter(); }

  void Configure(const std::string& text) {
    StopWriter();
    std::lock_guard lock(mutex_);
    settings_ = ParseSettings(text);
    configured_ = true;
    calls_.clear();
    tuner_.fill(0);
    passAll_ = false;
    ring_.reset();
    ringAsks_ = 0;
    sky_.reset();
    locked_ = {};
    source_.reset();
  }

  void Record(std::string line) {
    std::lock_guard lock(mutex_);
    // A long trial polls the tuner for hours; the log keeps its recent half.
    if (calls_.size() >= kMaxCalls) calls_.erase(calls_.begin(), calls_.begin() + kMaxCalls / 2);
    calls_.push_back(std::move(line));
  }

  std::string Calls() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& line : calls_) text += line + "\n";
    return text;
  }

  int32_t Open() {
    std::lock_guard lock(mutex_);
    if (!configured_) {
      const char* environment = std::getenv("SKYDLL_STANDIN");
      settings_ = ParseSettings(environment ? environment : "");
      configured_ = true;
    }
    Lock({});
    sky_.reset();
    if (!settings_.Sky.empty()) {
      try {
        sky_ = std::make_unique<TSimSky>(TSimSky::Load(settings_.Sky));
      } catch (const std::exception& e) {
        calls_.push_back(std::string("sky not read: ") + e.what());
      }
    }
    return settings_.OpenResult;
  }
  int32_t Adapters() {
    std::lock_guard lock(mutex_);
    return settings_.Adapters;
  }
  int32_t HandleValue() {
    std::lock_guard lock(mutex_);
    return settings_.HandleValue;
  }

  void OpenStreams() {
    StopWriter();
    std::lock_guard lock(mutex_);
    const std::size_t size = settings_.RingBytes;
    ringBytes_ = kDataAt + size;
    // Words of the header are used atomically by both sides.
    ring_.reset(new (std::align_val_t(64)) uint8_t[ringBytes_]());
    Word(kDataSizeAt).store(static_cast<int32_t>(size));
    writeOffset_ = 0;
  }

  void* RingAddress(int32_t queue) {
    std::lock_guard lock(mutex_);
    if (ringAsks_++ < settings_.NullRingAsks || queue != kStreamQueue) return nullptr;
    return ring_.get();
  }

  void SetTuner(const void* record) {
    std::lock_guard lock(mutex_);
    std::memcpy(tuner_.data(), record, tuner_.size());
    quelm::sim::TSkyMatch match;
    // The LNB code is the library's business (the caller leaves it as it
    // was on a change of voltage alone), the constant is not.
    if (sky_ && WordAt(tuner_.data(), kConstantAt) == kConstant) {
      // The library powers the LNB itself; the DiSEqC bytes go to the
      // network adapter, never here, so a committed switch stays on its
      // first input and a positioner where the sky puts it.
      const TDishView dish{
          true, WordAt(tuner_.data(), kVoltageAt) == 0, WordAt(tuner_.data(), kToneAt) == 1, 1, 0, sky_->InitialSlot};
      const int64_t frequency = WordAt(tuner_.data(), kFrequencyAt), lo = WordAt(tuner_.data(), kLoAt);
      const int64_t tunerKHz = frequency > lo ? frequency - lo : lo - frequency;
      const int64_t symbolRate = int64_t{WordAt(tuner_.data(), kSymbolRateAt)} * 1000;
      if (auto found = sky_->Receive(dish, tunerKHz, symbolRate)) match = *found;
    }
    if (match.Transponder != locked_.Transponder) Lock(match);
  }

  void GetTuner(void* record) {
    std::lock_guard lock(mutex_);
    TTuner reply = tuner_;
    SetWordAt(reply.data(), kLockAt, source_ ? kLockedValue : 0);
    reply[kStrengthByteAt] = source_ ? static_cast<uint8_t>(locked_.Transponder->Strength) : 0;
    std::memcpy(record, reply.data(), reply.size());
  }

  void SetMask(const uint8_t* mask) {
    std::lock_guard lock(mutex_);
    passAll_ = PassesEverything(mask);
  }

  // Only the mask that passes every packet lets the stream through.
  void StartStreaming() {
    std::lock_guard lock(mutex_);
    if (writer_.joinable() || !ring_ || !passAll_) return;
    writer_ = std::jthread([this](std::stop_token stop) { Write(stop); });
  }

  void StopWriter() {
    std::jthread writer;
    {
      std::lock_guard lock(mutex_);
      writer = std::move(writer_);
    }
    // Joined outside the lock: the writer takes it on every turn.
  }

 private:
  std::atomic_ref<int32_t> Word(std::size_t offset) {
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(ring_.get() + offset));
  }

  // Requires mutex_.
  void Lock(const quelm::sim::TSkyMatch& match) {
    locked_ = match;
    source_.reset();
    played_ = 0;
    started_ = std::chrono::steady_clock::now();
    if (!match.Transponder) return;
    try {
      source_ = std::make_unique<TSimTsSource>(*match.Transponder);
    } catch (const std::exception& e) {
      calls_.push_back(std::string("no stream: ") + e.what());
      locked_ = {};
    }
  }

  // Plays the locked transponder's packets into the ring at the stream's
  // pace. A full ring holds the stream back rather than lose packets as a
  // card would: on a busy test machine a reader late by a few hundred
  // milliseconds must not make a gap.
  void Write(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(2ms);
      std::lock_guard lock(mutex_);
      if (!source_) continue;
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
      const auto due = static_cast<uint64_t>(seconds * static_cast<double>(source_->BitRate()) / 8 / kPacket);
      const std::size_t size = ringBytes_ - kDataAt;
      auto available = Word(kAvailableAt);
      for (; played_ < due; ++played_) {
        if (size - static_cast<std::size_t>(available.load()) < kPacket) break;
        // A data area of part packets splits one at its end.
        uint8_t packet[kPacket];
        source_->Read(packet);
        const std::size_t first = std::min(kPacket, size - writeOffset_);
        std::memcpy(ring_.get() + kDataAt + writeOffset_, packet, first);
        std::memcpy(ring_.get() + kDataAt, packet + first, kPacket - first);
        writeOffset_ = (writeOffset_ + kPacket) % size;
        available.fetch_add(static_cast<int32_t>(kPacket));
      }
    }
  }

  std::mutex mutex_;
  TSettings settings_;
  bool configured_ = false;
  std::vector<std::string> calls_;
  using TTuner = std::array<uint8_t, kTunerRecordBytes>;
  TTuner tuner_{};
  bool passAll_ = false;
  struct TAlignedDelete {
    void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t(64)); }
  };
  std::unique_ptr<uint8_t[], TAlignedDelete> ring_;
  std::size_t ringBytes_ = 0;
  std::size_t writeOffset_ = 0;
  int ringAsks_ = 0;
  std::unique_ptr<TSimSky> sky_;
  quelm::sim::TSkyMatch locked_;
  std::unique_ptr<TSimTsSource> source_;  // while locked
  uint64_t played_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::jthread writer_;
};

TStandIn& StandIn() {
  static TStandIn standIn;
  return standIn;
}

std::string Words(const uint8_t* record, std::size_t from, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    uint32_t word = 0;
    std::memcpy(&word, record + from + 4 * i, 4);
    text += (i ? "," : "") + std::to_string(word);
  }
  return text;
}

// A record call's line: the name, adapter and size, then what the record holds.
std::string CallLine(const char* name, int32_t adapter, int32_t size, std::string detail = {}) {
  std::string line = std::string(name) + " " + std::to_string(adapter) + " " + std::to_string(size);
  if (!detail.empty()) line += " " + detail;
  return line;
}

std::string TunerText(const void* record) {
  const auto* bytes = static_cast<const uint8_t*>(record);
  return "f=" + Words(bytes, kFrequencyAt, 1) + " lo=" + Words(bytes, kLoAt, 1) +
         " sr=" + Words(bytes, kSymbolRateAt, 1) + " c=" + Words(bytes, kConstantAt, 1) +
         " v=" + Words(bytes, kVoltageAt, 1) + " t=" + Words(bytes, kToneAt, 1) + " lnb=" + Words(bytes, kLnbCodeAt, 1);
}

}  // namespace

STANDIN_EXPORT void SkyStandInConfigure(const char* settings) { StandIn().Configure(settings ? settings : ""); }

STANDIN_EXPORT int32_t SkyStandInCalls(char* text, int32_t size) {
  const std::string calls = StandIn().Calls();
  if (text && size > 0) {
    const std::size_t copied = std::min(calls.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(text, calls.data(), copied);
    text[copied] = 0;
  }
  return static_cast<int32_t>(calls.size());
}

// --- the vendor's functions ---------------------------------------------------

STANDIN_EXPORT int32_t SkyOpen(int32_t value) {
  const int32_t result = StandIn().Open();
  StandIn().Record("SkyOpen " + std::to_string(value));
  return result;
}

STANDIN_EXPORT int32_t SkyGetNumAvailAdapters(int32_t* count) {
  StandIn().Record("SkyGetNumAvailAdapters");
  *count = StandIn().Adapters();
  return 0;
}

STANDIN_EXPORT int32_t SkyAdapterGetHandle(int32_t adapter, int32_t* value) {
  StandIn().Record("SkyAdapterGetHandle " + std::to_string(adapter));
  *value = StandIn().HandleValue();
  return 0;
}

// The calls with a record refuse one of the wrong size or for another
// adapter than the one there is; the kind looks at none of their results.
constexpr int32_t kRefused = -1;

STANDIN_EXPORT int32_t SkyAdapterOpenStreams(int32_t adapter, void* record, int32_t size) {
  const auto* bytes = static_cast<const uint8_t*>(record);
  StandIn().Record(CallLine("SkyAdapterOpenStreams", adapter, size, Words(bytes, 0, 1)));
  if (adapter != 0 || size != kAdapterRecordBytes || WordAt(bytes, 0) != kInUse) return kRefused;
  StandIn().OpenStreams();
  return 0;
}

STANDIN_EXPORT int32_t SkyAdapterGetRing3QueueAddr(int32_t adapter, int32_t queue, void** ringBase) {
  StandIn().Record("SkyAdapterGetRing3QueueAddr " + std::to_string(adapter) + " " + std::to_string(queue));
  *ringBase = adapter == 0 ? StandIn().RingAddress(queue) : nullptr;
  return 0;
}

STANDIN_EXPORT int32_t SkyAdapterMaskPidSet(int32_t adapter, void* record, int32_t size) {
  const auto* bytes = static_cast<const uint8_t*>(record);
  StandIn().Record(CallLine("SkyAdapterMaskPidSet", adapter, size,
                            "mode=" + Words(bytes, kMaskModeAt, 1) + " count=" + Words(bytes, kMaskCountAt, 1) +
                                " pids=" + Words(bytes, kMaskPidsAt, kMaskSlots) +
                                " flags=" + Words(bytes, kMaskFlagsAt, kMaskSlots)));
  if (adapter != 0 || size != kPidMaskRecordBytes) return kRefused;
  StandIn().SetMask(bytes);
  return 0;
}

STANDIN_EXPORT int32_t SkyAdapterMaskPidGet(int32_t adapter, void* record, int32_t size) {
  StandIn().Record(CallLine("SkyAdapterMaskPidGet", adapter, size));
  return 0;
}

STANDIN_EXPORT int32_t SkyAdapterStreamingStart(int32_t adapter, void* record, int32_t size) {
  const auto* bytes = static_cast<const uint8_t*>(record);
  StandIn().Record(CallLine("SkyAdapterStreamingStart", adapter, size, Words(bytes, 0, 2)));
  if (adapter != 0 || size != kStreamRecordBytes || WordAt(bytes, 0) != kInUse || WordAt(bytes, 4) != kStreamOne)
    return kRefused;
  StandIn().StartStreaming();
  return 0;
}

STANDIN_EXPORT int32_t SkyAdapterStreamingStop(int32_t adapter, void* record, int32_t size) {
  StandIn().Record(CallLine("SkyAdapterStreamingStop", adapter, size, Words(static_cast<uint8_t*>(record), 0, 2)));
  StandIn().StopWriter();
  return 0;
}

STANDIN_EXPORT int32_t SkyAdapterCloseStreams(int32_t adapter, void* record, int32_t size) {
  StandIn().Record(CallLine("SkyAdapterCloseStreams", adapter, size));
  StandIn().StopWriter();
  return 0;
}

STANDIN_EXPORT int32_t SkyClose(int32_t value) {
  StandIn().Record("SkyClose " + std::to_string(value));
  StandIn().StopWriter();
  return 0;
}

STANDIN_EXPORT int32_t SkyAdapterGetPerformInfo(int32_t adapter, void* record, int32_t size) {
  StandIn().Record(CallLine("SkyAdapterGetPerformInfo", adapter, size));
  return 0;
}

STANDIN_EXPORT int32_t SkyAdapterGetStreamState(int32_t adapter, void* record, int32_t size) {
  StandIn().Record(CallLine("SkyAdapterGetStreamState", adapter, size));
  return 0;
}

// Built without this one for the test of an incomplete library.
#ifndef STANDIN_WITHOUT_TUNER_GET
STANDIN_EXPORT int32_t SkyAdapterTunerGet(int32_t adapter, void* record, int32_t size) {
  StandIn().Record(CallLine("SkyAdapterTunerGet", adapter, size));
  if (adapter != 0 || size != kTunerRecordBytes) return kRefused;
  StandIn().GetTuner(record);
  return 0;
}
#endif

STANDIN_EXPORT int32_t SkyAdapterTunerSet(int32_t adapter, void* record, int32_t size) {
  StandIn().Record(CallLine("SkyAdapterTunerSet", adapter, size, TunerText(record)));
  if (adapter != 0 || size != kTunerRecordBytes) return kRefused;
  StandIn().SetTuner(record);
  return 0;
}
