#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quelm::platform {

// Calls a function at a fixed interval on a thread of its own until stopped.
class TPeriodicTimer {
 public:
  TPeriodicTimer(std::chrono::milliseconds interval, std::function<void()> tick);
  ~TPeriodicTimer();  // Stop()
  TPeriodicTimer(const TPeriodicTimer&) = delete;
  TPeriodicTimer& operator=(const TPeriodicTimer&) = delete;

  void Stop();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quelm::platform
