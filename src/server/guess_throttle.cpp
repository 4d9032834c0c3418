#include "server/guess_throttle.h"

#include <algorithm>

namespace quelm {

TGuessThrottle::TGuessThrottle(TGuessPolicy policy, std::function<Clock::time_point()> now)
    : now_(std::move(now)), policy_(policy) {}

std::chrono::milliseconds TGuessThrottle::DelayAfter(int failures) const {
  if (failures < policy_.FreeFailures) return std::chrono::milliseconds(0);
  auto delay = policy_.FirstDelay;
  for (int i = policy_.FreeFailures; i < failures && delay < policy_.MaxDelay; ++i) delay *= 2;
  return std::min(delay, policy_.MaxDelay);
}

TGuessThrottle::TSource& TGuessThrottle::Find(const std::string& source, Clock::time_point now) {
  auto it = sources_.find(source);
  if (it != sources_.end() && now - it->second.Seen > policy_.Forget) {
    sources_.erase(it);
    it = sources_.end();
  }
  if (it == sources_.end()) {
    if (sources_.size() >= policy_.MaxSources) {
      auto oldest = std::min_element(sources_.begin(), sources_.end(),
                                     [](const auto& a, const auto& b) { return a.second.Seen < b.second.Seen; });
      sources_.erase(oldest);
    }
    it = sources_.emplace(source, TSource{}).first;
  }
  it->second.Seen = now;
  return it->second;
}

TGuessThrottle::Clock::time_point TGuessThrottle::Turn(const std::string& source) {
  return *TurnBefore(source, Clock::time_point::max());
}

std::optional<TGuessThrottle::Clock::time_point> TGuessThrottle::TurnBefore(const std::string& source,
                                                                            Clock::time_point latest) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  TSource& entry = Find(source, now);
  const auto turn = std::max(now, entry.Next);
  if (turn > latest) return std::nullopt;
  const auto delay = DelayAfter(entry.Failures);
  if (delay.count() > 0) entry.Next = turn + delay;
  return turn;
}

int TGuessThrottle::Failed(const std::string& source) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  TSource& entry = Find(source, now);
  ++entry.Failures;
  entry.Next = std::max(entry.Next, now + DelayAfter(entry.Failures));
  return entry.Failures;
}

void TGuessThrottle::Succeeded(const std::string& source) {
  std::lock_guard lock(mutex_);
  sources_.erase(source);
}

bool TGuessThrottle::WaitUntil(Clock::time_point when) {
  std::unique_lock lock(mutex_);
  return !stopped_.wait_until(lock, when, [this] { return stopping_; });
}

void TGuessThrottle::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
}

void TGuessThrottle::SetPolicy(TGuessPolicy policy) {
  std::lock_guard lock(mutex_);
  policy_ = policy;
}

}  // namespace quelm
