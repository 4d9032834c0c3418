#pragma once

#include <chrono>
#include <functional>

namespace quelm::simcard {

// Where the simulated card takes its time from: the steady clock in the
// server, a clock the test moves in tests (positioner moves, stream rate).
using TSimClock = std::function<std::chrono::steady_clock::time_point()>;

inline TSimClock SteadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace quelm::simcard
