#include "platform/thread_priority.h"

#include <windows.h>

namespace quelm::platform {

void SetCurrentThreadPriority(TThreadPriority priority) {
  const int level = priority == TThreadPriority::TimeCritical ? THREAD_PRIORITY_TIME_CRITICAL : THREAD_PRIORITY_HIGHEST;
  (void)::SetThreadPriority(::GetCurrentThread(), level);
}

}  // namespace quelm::platform
