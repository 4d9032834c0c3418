#include "platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quelm::platform {

namespace {
// Linux applies a nice value to a single thread when given its thread id.
constexpr int kHighestNice = -10;
}  // namespace

void SetCurrentThreadPriority(TThreadPriority priority) {
  if (priority == TThreadPriority::TimeCritical) {
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_RR);
    if (param.sched_priority >= 0 && pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0) return;
  }
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, tid, kHighestNice);
}

}  // namespace quelm::platform
