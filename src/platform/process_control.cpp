#include "platform/process_control.h"

#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <cerrno>

namespace quelm::platform {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void RaiseProcessPriority() {
  // Only privileged processes may go below 0; an ordinary user keeps 0.
  setpriority(PRIO_PROCESS, 0, -10);
}

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForStop(const std::function<bool()>& stopRequested) {
  sigset_t set = StopSignals();
  const timespec poll{0, 200 * 1000 * 1000};
  while (!stopRequested()) {
    int signal = sigtimedwait(&set, nullptr, &poll);
    if (signal == SIGINT || signal == SIGTERM) return;
  }
}

}  // namespace quelm::platform
