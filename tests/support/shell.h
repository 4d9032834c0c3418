#pragma once

#include <string>

namespace quelm::test {

// Runs a shell command; returns its output (standard error included) and
// sets `status` to its exit status (-1 when it did not exit normally).
std::string RunShell(const std::string& command, int& status);

}  // namespace quelm::test
