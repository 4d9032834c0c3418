#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"

namespace quelm::test {

// Time that passes only when the code under test waits, so that lock waits
// of seconds take none. Any thread.
class TManualClock final : public platform::IClock {
 public:
  TimePoint Now() override { return TimePoint(std::chrono::milliseconds(elapsed_.load())); }
  void Sleep(std::chrono::milliseconds duration) override {
    elapsed_ += duration.count();
    std::this_thread::yield();
  }
  std::chrono::milliseconds Elapsed() const { return std::chrono::milliseconds(elapsed_.load()); }
  // Time passing outside the code under test (a dish turning, a stream flowing).
  void Advance(std::chrono::milliseconds by) { elapsed_ += by.count(); }

 private:
  std::atomic<int64_t> elapsed_{0};
};

}  // namespace quelm::test
