#include "server/executor.h"

#include <fmt/format.h>

#include "server/access_rights.h"
#include "server/controlcontext.h"
#include "server/data.h"
#include "store/log_file.h"

namespace quelm {

TExecutionThread::TExecutionThread(TControllerModule& controller) : controller_(controller) {
  thread_ = std::thread([this] { Loop(); });
}

TExecutionThread::~TExecutionThread() {
  Terminate();
  if (thread_.joinable()) thread_.join();
}

TPacket& TExecutionThread::AllocateSlot(int32_t kind, int32_t param, int32_t length) {
  std::lock_guard lock(mutex_);
  TPacket& slot = slots_.AllocatePacket();
  slot.Kind = kind;
  slot.Param = param;
  slot.Length = length;
  slot.Data.clear();
  return slot;
}

void TExecutionThread::MarkReady(TPacket& slot) {
  {
    std::lock_guard lock(mutex_);
    slot.Ready = true;
  }
  wake_.notify_all();
}

void TExecutionThread::Terminate() {
  {
    std::lock_guard lock(mutex_);
    terminated_ = true;
  }
  wake_.notify_all();
}

std::size_t TExecutionThread::SlotCount() const {
  std::lock_guard lock(mutex_);
  return slots_.Count();
}

void TExecutionThread::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    TPacket* slot = nullptr;
    // Waiting for the next number keeps the order even when a later slot is
    // ready first.
    wake_.wait(lock, [&] { return terminated_ || (slot = slots_.FindReady(nextToExecute_)) != nullptr; });
    if (terminated_) break;
    ++nextToExecute_;
    TPacket command = std::move(*slot);
    TPacketSlots::Release(*slot);
    running_ = true;
    lock.unlock();
    AbortRequested = false;
    Run(command);
    lock.lock();
    running_ = false;
    idle_.notify_all();
  }
  idle_.notify_all();
}

void TExecutionThread::WaitUntilIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return terminated_ || (!running_ && slots_.FindReady(nextToExecute_) == nullptr); });
}

void TExecutionThread::Run(const TPacket& command) {
  try {
    auto holder = controller_.LockHolder();
    const auto& table = CommandTable();
    auto entry = table.find(command.Kind);
    if (!holder || !IsCommandAllowed(holder->Rights, command.Kind) || entry == table.end()) {
      controller_.SendToController(kRefused, 0);
      return;
    }
    entry->second(controller_, command);
  } catch (const std::exception& e) {
    WriteLog(e.what());
  }
}

}  // namespace quelm
