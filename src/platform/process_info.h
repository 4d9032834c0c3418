#pragma once

#include <string>

namespace quelm::platform {

// Full path of the running program, from the system's own record of it.
std::string ExecutablePath();

// Folder part of ExecutablePath(), ending with "/".
std::string ExecutableFolder();

int ProcessId();

}  // namespace quelm::platform
