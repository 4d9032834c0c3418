#pragma once

namespace quelm::platform {

enum class TThreadPriority {
  Highest,       // the highest level below time-critical
  TimeCritical,  // real-time scheduling where the system allows it
};

// Best effort for the calling thread: a failure (no privilege, no support)
// leaves the priority as it was and is not reported.
void SetCurrentThreadPriority(TThreadPriority priority);

}  // namespace quelm::platform
