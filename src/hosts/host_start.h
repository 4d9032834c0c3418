#pragma once

// What both hosts do before their controller exists: the log rotated, the
// options read, the card driver in place, the process raised.

#include <cstdio>
#include <exception>

#include "capture/simcard/sim_driver.h"
#include "platform/process_control.h"
#include "store/dbutils.h"
#include "store/log_file.h"

namespace quelm {

// False, with the reason on stderr, when the host must end.
inline bool PrepareHost(int argc, char* argv[]) {
  RotateLog();
  try {
    ParseCommandLine(argc, argv);
    simcard::StartFlexCopDriver();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return false;
  }
  platform::RaiseProcessPriority();
  return true;
}

}  // namespace quelm
