#include "platform/clock.h"

#include <thread>

namespace quelm::platform {

namespace {
class TSteadyClock final : public IClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};
}  // namespace

IClock& SteadyClock() {
  static TSteadyClock clock;
  return clock;
}

}  // namespace quelm::platform
