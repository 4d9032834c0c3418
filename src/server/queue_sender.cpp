#include "server/queue_sender.h"

namespace quelm {

TQueueSender::TQueueSender(std::function<void()> flush) : flush_(std::move(flush)) {
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_ || stopping_; });
      if (stopping_) return;
      pending_ = false;
      lock.unlock();
      flush_();
      lock.lock();
    }
  });
}

TQueueSender::~TQueueSender() { Stop(); }

void TQueueSender::Wake() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  wake_.notify_one();
}

void TQueueSender::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quelm
