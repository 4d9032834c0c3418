#pragma once

// Slows down the guessing of passwords and PINs. A source (an address) has a
// few failures free; after that each further attempt waits its turn, the
// turns further apart with every failure, until the source gets one right.
// A person's typo costs nothing, trying thousands of values costs hours.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quelm {

struct TGuessPolicy {
  int FreeFailures = 5;
  std::chrono::milliseconds FirstDelay{1000};  // doubled with every further failure
  std::chrono::milliseconds MaxDelay{30000};
  // A source quiet for this long starts afresh; the oldest sources are
  // forgotten first when too many are known.
  std::chrono::milliseconds Forget{std::chrono::hours(1)};
  std::size_t MaxSources = 4096;
};

class TGuessThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TGuessThrottle(TGuessPolicy policy = {}, std::function<Clock::time_point()> now = Clock::now);

  // The moment at which the next attempt of `source` may be checked. Taking
  // the turn spaces the attempts that wait at the same time.
  Clock::time_point Turn(const std::string& source);
  // The same, but only a turn no later than `latest` is taken: an attempt
  // that cannot wait so long gets none and moves no other attempt back.
  std::optional<Clock::time_point> TurnBefore(const std::string& source, Clock::time_point latest);
  // Returns the failures of the source so far.
  int Failed(const std::string& source);
  void Succeeded(const std::string& source);

  // Waits until `when`; false when Stop was called (before or meanwhile).
  bool WaitUntil(Clock::time_point when);
  void Stop();

  void SetPolicy(TGuessPolicy policy);
  std::chrono::milliseconds DelayAfter(int failures) const;

 private:
  struct TSource {
    int Failures = 0;
    Clock::time_point Next{};
    Clock::time_point Seen{};
  };
  TSource& Find(const std::string& source, Clock::time_point now);

  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  TGuessPolicy policy_;
  std::unordered_map<std::string, TSource> sources_;
};

}  // namespace quelm
