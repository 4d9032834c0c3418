#include "capture/dvb_threads.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>

#include "capture/file_thread.h"
#include "capture/linuxdvb_thread.h"
#include "capture/null_thread.h"
#include "capture/skydll_thread.h"
#include "platform/thread_priority.h"
#include "si/DvbFilter.h"
#include "store/dbutils.h"
#include "store/log_file.h"

namespace quelm {

namespace {

void PutLe32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLe32(const uint8_t* in) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(in[i]) << (8 * i);
  return value;
}

void PutLe64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLe64(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

// Offsets of the records on the wire; each field ends where the next begins.
constexpr std::size_t kStatusQuality = 4, kStatusStrength = 8, kStatusSnr = 12;
static_assert(kStatusSnr + 8 == TSignalStatus::WireSize);
constexpr std::size_t kLnbLo = 4, kLnbPolarisation = 8, kLnbSymbolRate = 9, kLnbTone = 13;
static_assert(kLnbTone + 1 == TLnbTuning::WireSize);
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8);

std::atomic<TDVBBaseThread*> cardThread{nullptr};

std::unique_ptr<TDVBBaseThread> MakeDorsk() { return std::make_unique<TDVBFlexcopDorskThread>(); }
std::unique_ptr<TDVBBaseThread> MakeSkyDll() { return std::make_unique<TDVBSkyDllThread>(); }
std::unique_ptr<TDVBBaseThread> MakeLinuxDvb() { return std::make_unique<TDVBLinuxDvbThread>(); }
std::unique_ptr<TDVBBaseThread> MakeFile() { return std::make_unique<TDVBFileThread>(); }
std::unique_ptr<TDVBBaseThread> MakeNull() { return std::make_unique<TDVBNullThread>(); }

std::size_t WholePackets(std::size_t bytes) { return std::max<std::size_t>(bytes / kPacketBytes, 1) * kPacketBytes; }

}  // namespace

// --- records ----------------------------------------------------------------

void TSignalStatus::Write(std::span<uint8_t, WireSize> out) const {
  out[0] = Carrier;
  out[1] = Viterbi;
  out[2] = Sync;
  out[3] = Locked;
  PutLe32(&out[kStatusQuality], static_cast<uint32_t>(Quality));
  PutLe32(&out[kStatusStrength], static_cast<uint32_t>(Strength));
  PutLe64(&out[kStatusSnr], std::bit_cast<uint64_t>(Snr));
}

TSignalStatus TSignalStatus::Read(std::span<const uint8_t, WireSize> in) {
  TSignalStatus s;
  s.Carrier = in[0];
  s.Viterbi = in[1];
  s.Sync = in[2];
  s.Locked = in[3];
  s.Quality = static_cast<int32_t>(GetLe32(&in[kStatusQuality]));
  s.Strength = static_cast<int32_t>(GetLe32(&in[kStatusStrength]));
  s.Snr = std::bit_cast<double>(GetLe64(&in[kStatusSnr]));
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

// --- base thread ------------------------------------------------------------

TDVBBaseThread::TDVBBaseThread(std::unique_ptr<platform::IUdpSender> sender)
    : udpSender_(sender ? std::move(sender) : std::make_unique<platform::TPosixUdpSender>(kUdpBufferSize)),
      sendBuffer_(WholePackets(static_cast<std::size_t>(PacketSize()))) {}

TDVBBaseThread::~TDVBBaseThread() {
  // Kinds close in their own destructors; this only covers a kind that
  // forgot, and must come before the members Execute uses go.
  StopThread();
  TDVBBaseThread* self = this;
  cardThread.compare_exchange_strong(self, nullptr);
  if (threadRan_) std::this_thread::sleep_for(kDestroyDelay);
  WriteLog("DVBThread destroyed");
}

bool TDVBBaseThread::Tune(const TTransponder&, int) { return false; }

TTransponder TDVBBaseThread::CurrentTransponder() const {
  std::lock_guard lock(transponderMutex_);
  return currentTransponder_;
}

void TDVBBaseThread::SetCurrentTransponder(const TTransponder& transponder) {
  std::lock_guard lock(transponderMutex_);
  currentTransponder_ = transponder;
}

bool TDVBBaseThread::AddPid(uint16_t pid) {
  std::lock_guard lock(streamMutex_);
  if (std::find(pidsToSend_.begin(), pidsToSend_.end(), pid) != pidsToSend_.end()) return false;
  pidsToSend_.push_back(pid);
  if (pid <= kMaxPid) wantedPids_.set(pid);
  return true;
}

bool TDVBBaseThread::RemovePid(uint16_t pid) {
  std::lock_guard lock(streamMutex_);
  auto it = std::find(pidsToSend_.begin(), pidsToSend_.end(), pid);
  if (it == pidsToSend_.end()) return false;
  pidsToSend_.erase(it);
  if (pid <= kMaxPid) wantedPids_.reset(pid);
  return true;
}

void TDVBBaseThread::ClearPids() {
  std::lock_guard lock(streamMutex_);
  pidsToSend_.clear();
  wantedPids_.reset();
}

TPidsToSend TDVBBaseThread::PidsToSend() const {
  std::lock_guard lock(streamMutex_);
  return pidsToSend_;
}

void TDVBBaseThread::SetDestinationHost(std::string host) {
  std::lock_guard lock(streamMutex_);
  destinationHost_ = std::move(host);
}

std::string TDVBBaseThread::DestinationHost() const {
  std::lock_guard lock(streamMutex_);
  return destinationHost_;
}

int TDVBBaseThread::SendFill() const {
  std::lock_guard lock(streamMutex_);
  return static_cast<int>(sendFill_);
}

void TDVBBaseThread::SetSendFill(int fill) {
  std::lock_guard lock(streamMutex_);
  // Copying assumes room for a whole packet after the fill.
  const bool valid = fill >= 0 && static_cast<std::size_t>(fill) % kPacketBytes == 0 &&
                     static_cast<std::size_t>(fill) < sendBuffer_.size();
  sendFill_ = valid ? static_cast<std::size_t>(fill) : 0;
}

std::size_t TDVBBaseThread::SendBufferSize() const {
  std::lock_guard lock(streamMutex_);
  return sendBuffer_.size();
}

void TDVBBaseThread::ResizeSendBuffer(std::size_t bytes) {
  std::lock_guard lock(streamMutex_);
  sendBuffer_.resize(WholePackets(bytes));
  if (sendFill_ >= sendBuffer_.size()) sendFill_ = 0;
}

bool TDVBBaseThread::StartStreaming(std::span<const uint16_t> pids, int packetsPerDatagram) {
  StreamingEnabled = false;
  if (!SetPacketSize(packetsPerDatagram)) return false;
  {
    std::lock_guard lock(streamMutex_);
    pidsToSend_.clear();
    wantedPids_.reset();
    for (uint16_t pid : pids) {
      if (std::find(pidsToSend_.begin(), pidsToSend_.end(), pid) != pidsToSend_.end()) continue;
      pidsToSend_.push_back(pid);
      if (pid <= kMaxPid) wantedPids_.set(pid);
    }
    sendBuffer_.resize(WholePackets(static_cast<std::size_t>(PacketSize())));
    sendFill_ = 0;
  }
  StreamingEnabled = true;
  return true;
}

void TDVBBaseThread::StopStreaming() {
  StreamingEnabled = false;
  ClearPids();
}

// The slots are read as one contiguous block.
static_assert(sizeof(std::array<TDVBBaseThread::TPacketSlot, 2>) == 2 * kPacketBytes);

void TDVBBaseThread::HandlePackets() {
  HandlePackets(std::span<const uint8_t, kBlockBytes>(PacketBuffer[0].data(), kBlockBytes));
}

void TDVBBaseThread::HandlePackets(std::span<const uint8_t, kBlockBytes> block) {
  // Each flag is read once, so a block is handled in one mode throughout.
  if (SectionMode.load(std::memory_order_relaxed)) {
    FilterBlock(block.data());
  } else if (StreamingEnabled.load(std::memory_order_relaxed)) {
    if (CopyAndSend(block.data())) FilterBlock(block.data());
  }
}

void TDVBBaseThread::FilterBlock(const uint8_t* block) {
  // Outside streamMutex_: filter handlers take the decoder's lock and run
  // notifications that may call back into this object.
  for (std::size_t i = 0; i < kBlockPackets; ++i) {
    const uint8_t* packet = block + i * kPacketBytes;
    try {
      uint16_t pid = 0;
      if (!GetPacketPid(packet, pid)) continue;  // also skips a bad sync byte
      if (TPacketHandler handler = GetPidHandler(pid)) handler(packet);
    } catch (const std::exception& e) {
      WriteLog(std::string("Exception inside DvbFilter! ") + e.what());
    }
  }
}

bool TDVBBaseThread::CopyAndSend(const uint8_t* block) {
  std::lock_guard lock(streamMutex_);
  if (destinationHost_.empty() || pidsToSend_.empty()) return false;
  // The buffer's length is the datagram size: PacketSize may already have
  // moved on while the buffer waits for its resize.
  const std::size_t datagram = sendBuffer_.size();
  uint8_t* const out = sendBuffer_.data();
  for (std::size_t i = 0; i < kBlockPackets; ++i) {
    const uint8_t* packet = block + i * kPacketBytes;
    if (packet[0] != kTsSyncByte) continue;
    const uint16_t pid = static_cast<uint16_t>((packet[1] & 0x1F) << 8 | packet[2]);
    if (!wantedPids_.test(pid)) continue;
    std::memcpy(out + sendFill_, packet, kPacketBytes);
    sendFill_ += kPacketBytes;
    if (sendFill_ >= datagram) {
      sendFill_ = 0;
      try {
        // A failed send loses this datagram only; the next one may get through.
        (void)udpSender_->Send(destinationHost_, kStreamPort, {out, datagram});
      } catch (...) {
      }
    }
  }
  return true;
}

void TDVBBaseThread::StartThread(bool timeCritical) {
  if (thread_.joinable()) return;
  threadRan_ = true;
  thread_ = std::jthread([this, timeCritical](std::stop_token stop) {
    platform::SetCurrentThreadPriority(timeCritical ? platform::TThreadPriority::TimeCritical
                                                    : platform::TThreadPriority::Highest);
    try {
      Execute(stop);
    } catch (const std::exception& e) {
      // An error of the reception loop ends the thread, not the process.
      WriteLog(std::string("DVBThread stopped: ") + e.what());
    }
  });
}

void TDVBBaseThread::StopThread() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

bool TDVBBaseThread::SleepFor(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

// --- unavailable kinds --------------------------------------------------------

bool TUnavailableCardThread::Open(int cardNumber) {
  SetCardNumber(cardNumber);
  return false;
}

bool TUnavailableCardThread::GetStatus(TSignalStatus& status) {
  status = {};
  return false;
}

// --- card selection -----------------------------------------------------------

const std::array<TDVBThreadType, 5> DvbThreadTypes{{
    {"force-dorsk", "Can't initialize Dorsk-driven card", "MDorsk's driver mode, MAC: ", true, MakeDorsk},
    {"force-skydll", "Can't initialize Skydll.dll driven card", "TT/VoZi driver mode, CardId: ", true, MakeSkyDll},
    {"force-linuxdvb", "Can't initialize Linux DVB card", "Linux DVB mode, CardId: ", true, MakeLinuxDvb},
    {"force-file", "Can't initialize fake, file-driven card", "Fake mode, CardId: ", false, MakeFile},
    {"force-null", "Can't initialize fake, null-driven card", "Fake mode, CardId: ", false, MakeNull},
}};

TSelectedCard SelectCardThread(std::span<const TDVBThreadType> types) {
  const int cardNumber = OptionNumber("cardno", -1);
  auto tryOpen = [&](const TDVBThreadType& type) -> TSelectedCard {
    TSelectedCard selected{type.ThreadClass(), &type};
    SetCardThread(selected.Thread.get());
    if (selected.Thread->Open(cardNumber)) return selected;
    return {};  // frees the object, which clears CardThread
  };

  for (const TDVBThreadType& type : types) {
    if (!HasOption(type.ForceSwitch)) continue;
    TSelectedCard selected = tryOpen(type);
    if (selected.Thread) return selected;
    const std::string message = std::string(type.InitError) + ", exiting.";
    WriteLog(message);
    throw EDVBCardError(message);
  }
  for (const TDVBThreadType& type : types) {
    if (!type.AutoDetect) continue;
    TSelectedCard selected = tryOpen(type);
    if (selected.Thread) return selected;
  }
  const std::string message = "Can't find supported DVB card, exiting.";
  WriteLog(message);
  throw EDVBCardError(message);
}

TDVBBaseThread* CardThread() { return cardThread.load(); }

void SetCardThread(TDVBBaseThread* thread) { cardThread.store(thread); }

}  // namespace quelm
