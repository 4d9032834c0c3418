#pragma once

#include <filesystem>
#include <string>

namespace quelm::test {

// Runs a built program with one argument in `folder`, its standard error
// written to `errors_file`; returns its exit status, -1 when it did not run
// or did not end normally.
int RunProgram(const std::string& program, const std::string& argument, const std::filesystem::path& folder,
               const std::filesystem::path& errors_file);

}  // namespace quelm::test
