#pragma once

// Runs the lock holder's commands one at a time, in the order in which their
// slots were numbered, on a thread of its own.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "server/tqueue.h"

namespace quelm {

class TControllerModule;

class TExecutionThread {
 public:
  using TCommand = std::function<void(TControllerModule&, const TPacket&)>;

  explicit TExecutionThread(TControllerModule& controller);
  ~TExecutionThread();  // Terminate() and wait for the loop
  TExecutionThread(const TExecutionThread&) = delete;
  TExecutionThread& operator=(const TExecutionThread&) = delete;

  // A numbered slot for a command whose payload the caller reads into Data;
  // the slot stays valid until MarkReady.
  TPacket& AllocateSlot(int32_t kind, int32_t param, int32_t length);
  void MarkReady(TPacket& slot);

  // Returns once no command is running and the next one is not ready (or
  // the loop ended).
  void WaitUntilIdle();

  // Asks the loop to end after the command in progress.
  void Terminate();

  std::size_t SlotCount() const;

 private:
  void Loop();
  void Run(const TPacket& command);

  TControllerModule& controller_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  TPacketSlots slots_;
  uint64_t nextToExecute_ = 0;
  bool running_ = false;
  std::condition_variable idle_;
  bool terminated_ = false;
  std::thread thread_;
};

// The command table: kind -> action. Kinds without an entry are refused.
const std::unordered_map<int32_t, TExecutionThread::TCommand>& CommandTable();

}  // namespace quelm
