#pragma once

// The account a Linux service runs as, checked before it is installed.

#include <string>
#include <vector>

namespace quelm::platform {

// Whether `user` exists and, with its groups and the group video, may write
// each folder and run the program. Throws std::runtime_error naming what it
// may not. Needs root.
void CheckServiceAccount(const std::string& user, const std::vector<std::string>& folders, const std::string& program);

}  // namespace quelm::platform
