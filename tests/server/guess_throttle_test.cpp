#include "server/guess_throttle.h"

#include <thread>

#include <gtest/gtest.h>

namespace quelm {
namespace {

using namespace std::chrono_literals;
using Clock = TGuessThrottle::Clock;

class GuessThrottle : public ::testing::Test {
 protected:
  Clock::time_point now = Clock::time_point() + 1000h;
  TGuessThrottle throttle{
      TGuessPolicy{.FreeFailures = 3, .FirstDelay = 1s, .MaxDelay = 8s, .Forget = 1h, .MaxSources = 2},
      [this] { return now; }};

  // Fails `count` attempts of `source`, each at its turn.
  void FailAtTurns(const std::string& source, int count) {
    for (int i = 0; i < count; ++i) {
      now = std::max(now, throttle.Turn(source));
      throttle.Failed(source);
    }
  }
};

TEST_F(GuessThrottle, DelaysGrowAfterTheFreeFailuresUpToTheCap) {
  struct Case {
    int failures;
    std::chrono::milliseconds wait;
  } cases[] = {{0, 0s}, {2, 0s}, {3, 1s}, {4, 2s}, {5, 4s}, {6, 8s}, {9, 8s}};
  for (const auto& c : cases) EXPECT_EQ(throttle.DelayAfter(c.failures), c.wait) << c.failures;

  FailAtTurns("10.0.0.1", 3);
  EXPECT_EQ(throttle.Turn("10.0.0.1"), now + 1s);
  EXPECT_EQ(throttle.Turn("10.0.0.2"), now) << "other addresses are not slowed down";
}

TEST_F(GuessThrottle, AttemptsWaitingAtOnceGetTurnsApart) {
  FailAtTurns("10.0.0.1", 4);
  const auto first = throttle.Turn("10.0.0.1");
  EXPECT_EQ(first, now + 2s);
  EXPECT_EQ(throttle.Turn("10.0.0.1"), first + 2s) << "parallel connections gain nothing";
}

TEST_F(GuessThrottle, AnAttemptThatCannotWaitForItsTurnTakesNone) {
  FailAtTurns("alice", 4);
  ASSERT_EQ(throttle.TurnBefore("alice", now + 2s), now + 2s);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(throttle.TurnBefore("alice", now + 3s)) << i;
  EXPECT_EQ(throttle.TurnBefore("alice", now + 1h), now + 4s)
      << "attempts that gave up do not push the next turn back, so the real user is never queued for good";
}

TEST_F(GuessThrottle, ASuccessOrALongQuietStartsAfresh) {
  FailAtTurns("10.0.0.1", 5);
  throttle.Succeeded("10.0.0.1");
  EXPECT_EQ(throttle.Turn("10.0.0.1"), now);

  FailAtTurns("10.0.0.1", 5);
  now += 2h;
  EXPECT_EQ(throttle.Turn("10.0.0.1"), now);
  EXPECT_EQ(throttle.Failed("10.0.0.1"), 1);
}

TEST_F(GuessThrottle, KnownSourcesAreBounded) {
  FailAtTurns("10.0.0.1", 4);
  now += 1min;
  FailAtTurns("10.0.0.2", 4);
  now += 1min;
  FailAtTurns("10.0.0.3", 1);  // the oldest source makes room
  EXPECT_EQ(throttle.Turn("10.0.0.1"), now) << "forgotten";
}

TEST(GuessThrottleWait, StopEndsAWaitAtOnce) {
  TGuessThrottle throttle;
  std::thread stopper([&] { throttle.Stop(); });
  EXPECT_FALSE(throttle.WaitUntil(Clock::now() + 1h));
  stopper.join();
  EXPECT_FALSE(throttle.WaitUntil(Clock::now() + 1h)) << "stopped stays stopped";
}

}  // namespace
}  // namespace quelm
