#pragma once

// The card thread: receives the transport stream in blocks of 512 packets,
// offers every packet to the section filter and sends the packets of the
// chosen PIDs to the controlling client as UDP datagrams. One concrete kind
// per card; the table DvbThreadTypes picks one at start-up.

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/udp_sender.h"
#include "store/protocol.h"

namespace quelm {

constexpr std::size_t kBlockPackets = 512;
constexpr std::size_t kPacketBytes = 188;
constexpr std::size_t kBlockBytes = kBlockPackets * kPacketBytes;
// Slot 512 is the carry slot of the FlexCop kind.
constexpr std::size_t kPacketBufferSlots = kBlockPackets + 1;
constexpr uint16_t kStreamPort = 12345;
// 256 packets: the largest datagram.
constexpr int kUdpBufferSize = 48128;
// Kept from the original design: a card that ran gets this long to settle
// before the owner may open the next one.
constexpr std::chrono::milliseconds kDestroyDelay{300};

// Errors that end the server's start: a card kind that cannot be opened.
class EDVBCardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

using TPidsToSend = std::vector<uint16_t>;

// Base of every card kind. The owner holds it in a std::unique_ptr: Open
// starts the reception thread, Close stops it and releases the card, and
// destruction closes first when the owner did not.
//
// Threads: Execute and HandlePackets run on the card thread; the PID set,
// the datagram buffer and the destination are changed by other threads under
// a lock that HandlePackets holds while it copies and sends one block.
class TDVBBaseThread {
 public:
  using TPacketSlot = std::array<uint8_t, kPacketBytes>;

  // Without a sender, a UDP socket on an ephemeral port is made.
  explicit TDVBBaseThread(std::unique_ptr<platform::IUdpSender> sender = nullptr);
  virtual ~TDVBBaseThread();
  TDVBBaseThread(const TDVBBaseThread&) = delete;
  TDVBBaseThread& operator=(const TDVBBaseThread&) = delete;

  // Opens the card and starts the thread; false when this kind is not
  // available. Called once, right after construction.
  virtual bool Open(int cardNumber) = 0;
  // Stops the thread and releases the card; safe to call twice. Each kind's
  // destructor calls it, so the owner may simply drop the object.
  virtual void Close() = 0;
  // Callers look at the record's Locked byte, not at the result.
  virtual bool GetStatus(TSignalStatus& status) = 0;
  // The base tunes nothing; kinds that tune start from its false.
  virtual bool Tune(const TTransponder& transponder, int attempt);
  virtual void TuneDirect(const TLnbTuning& tuning) = 0;
  virtual void SendDiseqc(const std::string& bytesText) = 0;
  virtual void GetCardId(std::string& cardId) = 0;

  int CardNumber() const { return cardNumber_.load(); }
  TTransponder CurrentTransponder() const;

  // --- PID set ---
  bool AddPid(uint16_t pid);     // false when present already
  bool RemovePid(uint16_t pid);  // false when absent; the others keep their order
  void ClearPids();
  TPidsToSend PidsToSend() const;

  // --- stream control (any thread) ---
  std::atomic<bool> StreamingEnabled{false};
  std::atomic<bool> SectionMode{false};  // takes precedence over streaming

  // Empty when no client holds the server.
  void SetDestinationHost(std::string host);
  std::string DestinationHost() const;
  // Bytes waiting in the datagram under assembly. A value that is not a
  // whole number of packets below the datagram size sets 0.
  int SendFill() const;
  void SetSendFill(int fill);
  // The datagram size; rounded down to whole packets, at least one.
  std::size_t SendBufferSize() const;
  void ResizeSendBuffer(std::size_t bytes);

  // A channel switch's stream steps after the tuning: the new PIDs, an empty
  // datagram of `packetsPerDatagram` packets (SetPacketSize), streaming on.
  // False (and streaming left off) when the packet count is not allowed.
  bool StartStreaming(std::span<const uint16_t> pids, int packetsPerDatagram);
  // Streaming off and no PID left, as before tuning or at a client's leave.
  void StopStreaming();

  // Processes slots 0..511 of PacketBuffer: section mode offers every packet
  // to the section filter; streaming mode (a destination and at least one
  // PID) filters too and sends the wanted packets; otherwise the block is
  // dropped. Runs on the card thread.
  void HandlePackets();
  // The same over a block held elsewhere (benchmarks, kinds that receive
  // into their own buffers).
  void HandlePackets(std::span<const uint8_t, kBlockBytes> block);

 protected:
  // Runs on the card thread until a stop is requested.
  virtual void Execute(std::stop_token stop) = 0;

  // Open's last step; the thread runs at the highest level below
  // time-critical unless the kind asks for more.
  void StartThread(bool timeCritical = false);
  // Requests the stop and waits for Execute to return. Every kind's Close
  // calls it before releasing what Execute uses.
  void StopThread();
  // Sleeps; false when a stop was requested meanwhile.
  static bool SleepFor(std::stop_token stop, std::chrono::milliseconds duration);

  void SetCardNumber(int cardNumber) { cardNumber_.store(cardNumber); }
  void SetCurrentTransponder(const TTransponder& transponder);

  std::mutex TuneLock;  // held by tuning, direct tuning and card restarts
  std::atomic<bool> Closing{false};
  alignas(64) std::array<TPacketSlot, kPacketBufferSlots> PacketBuffer{};

 private:
  void FilterBlock(const uint8_t* block);
  bool CopyAndSend(const uint8_t* block);

  std::atomic<int> cardNumber_{-1};
  std::unique_ptr<platform::IUdpSender> udpSender_;

  mutable std::mutex transponderMutex_;
  TTransponder currentTransponder_{};

  // Guarded by streamMutex_: what HandlePackets reads while others change it.
  mutable std::mutex streamMutex_;
  TPidsToSend pidsToSend_;
  std::bitset<8192> wantedPids_;  // the same set, for a constant-time lookup
  std::vector<uint8_t> sendBuffer_;
  std::size_t sendFill_ = 0;
  std::string destinationHost_;

  std::jthread thread_;
  bool threadRan_ = false;
};

// --- card kinds -----------------------------------------------------------

// A card kind whose driver this build does not have: it never opens.
class TUnavailableCardThread : public TDVBBaseThread {
 public:
  using TDVBBaseThread::TDVBBaseThread;
  ~TUnavailableCardThread() override { Close(); }
  bool Open(int cardNumber) override;
  void Close() override { StopThread(); }
  bool GetStatus(TSignalStatus& status) override;
  void TuneDirect(const TLnbTuning&) override {}
  void SendDiseqc(const std::string&) override {}
  void GetCardId(std::string& cardId) override { cardId.clear(); }

 protected:
  void Execute(std::stop_token) override {}
};

// FlexCop card driven directly through its kernel driver.
class TDVBFlexcopDorskThread final : public TUnavailableCardThread {
 public:
  using TUnavailableCardThread::TUnavailableCardThread;
};

struct TDVBThreadType {
  std::string_view ForceSwitch;
  std::string_view InitError;
  std::string_view ModeText;
  bool AutoDetect;
  std::unique_ptr<TDVBBaseThread> (*ThreadClass)();
};

// In the order of trying.
extern const std::array<TDVBThreadType, 5> DvbThreadTypes;

struct TSelectedCard {
  std::unique_ptr<TDVBBaseThread> Thread;
  const TDVBThreadType* Type = nullptr;
};

// Picks and opens the card kind the options ask for (a force- word, else the
// auto-detected kinds in order) with the card number of the option cardno.
// Throws EDVBCardError when none opens; an exception of a kind's Open
// propagates. CardThread() refers to the selected object afterwards.
TSelectedCard SelectCardThread(std::span<const TDVBThreadType> types = DvbThreadTypes);

// The one card thread of the process, or nullptr. Selection sets it to each
// object it tries; an object clears it when it is destroyed.
TDVBBaseThread* CardThread();
void SetCardThread(TDVBBaseThread* thread);

}  // namespace quelm
