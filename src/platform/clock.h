#pragma once

// Time and waiting for code whose waits are long (lock waits of up to 90 s):
// tests hand in a clock of their own so that they need not wait.

#include <chrono>

namespace quelm::platform {

class IClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~IClock() = default;
  virtual TimePoint Now() = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// The steady clock and a real sleep; shared by the whole process.
IClock& SteadyClock();

}  // namespace quelm::platform
