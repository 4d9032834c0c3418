#include "platform/periodic_timer.h"

namespace quelm::platform {

TPeriodicTimer::TPeriodicTimer(std::chrono::milliseconds interval, std::function<void()> tick) {
  thread_ = std::thread([this, interval, tick = std::move(tick)] {
    auto next = std::chrono::steady_clock::now() + interval;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
      lock.unlock();
      tick();
      lock.lock();
      next += interval;
      // After a long tick the next one is due now, not in a burst.
      if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + interval;
    }
  });
}

TPeriodicTimer::~TPeriodicTimer() { Stop(); }

void TPeriodicTimer::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace quelm::platform
