#pragma once

// Waiting on sockets with a deadline, shared by the client's sockets.

#include <chrono>

namespace quelm::client {

using Clock = std::chrono::steady_clock;

// Milliseconds left for poll(); 0 once the deadline has passed.
int Remaining(Clock::time_point deadline);
// Waits for `events` on fd; false on time-out or error.
bool PollFor(int fd, short events, Clock::time_point deadline);

}  // namespace quelm::client
