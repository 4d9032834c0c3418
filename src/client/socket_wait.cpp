/*
 * Turns a steady-clock deadline into the millisecond timeouts poll() takes, and waits on one
 * socket, retrying interrupted polls with the time left.
 */
#include "client/socket_wait.h"

#include <algorithm>

#include "platform/socket_api.h"

namespace quelm::client {

int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped to the range 0 to 2^30, so a passed deadline gives 0 and a distant one still fits an
  // int.
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

bool PollFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry = platform::PollEntry(fd, events);
    const int ready = platform::PollSockets(&entry, 1, Remaining(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (!platform::IsInterrupted(platform::LastSocketError())) return false;
  }
}

}  // namespace quelm::client
