/*
 * Carries the service's conversation with systemd: its state goes out through sd_notify, and
 * control requests come in as signals that BlockServiceControls masks so that
 * WaitForServiceControl can take them with sigwait.
 */
#include "platform/service_manager.h"

#include <signal.h>
#include <systemd/sd-daemon.h>

namespace quelm::platform {
namespace {

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&set, signal);
  return set;
}

}  // namespace

int RunAsService(const std::function<int()>& body) { return body(); }

// systemd knows no pause: the status line is all it shows of one.
void ReportServiceState(TServiceState state) {
  switch (state) {
    case TServiceState::Running: sd_notify(0, "READY=1\nSTATUS=Running"); break;
    case TServiceState::Paused: sd_notify(0, "STATUS=Paused"); break;
    case TServiceState::Stopping: sd_notify(0, "STOPPING=1\nSTATUS=Stopping"); break;
  }
}

void BlockServiceControls() {
  sigset_t set = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TServiceControl WaitForServiceControl() {
  sigset_t set = ControlSignals();
  for (;;) {
    int signal = 0;
    // A failed sigwait is retried; SIGINT and SIGTERM, the only other signals in the set, mean
    // stop.
    if (sigwait(&set, &signal) != 0) continue;
    if (signal == SIGUSR1) return TServiceControl::Pause;
    if (signal == SIGUSR2) return TServiceControl::Continue;
    return TServiceControl::Stop;
  }
}

}  // namespace quelm::platform
