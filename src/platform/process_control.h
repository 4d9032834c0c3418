#pragma once

#include <functional>

namespace quelm::platform {

// Raises the priority of the whole process as far as it is allowed; a
// refusal is ignored.
void RaiseProcessPriority();

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts
// afterwards, so that only WaitForStop sees them. Call first in main.
void BlockStopSignals();

// Returns when SIGINT or SIGTERM arrives or when `stopRequested` turns true
// (checked a few times a second).
void WaitForStop(const std::function<bool()>& stopRequested);

}  // namespace quelm::platform
