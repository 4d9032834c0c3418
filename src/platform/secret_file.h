#pragma once

// Reading a file that holds a secret, such as a database password.

#include <cstddef>
#include <optional>
#include <string>

namespace quelm::platform {

// A secret is short; a longer file is refused rather than read whole.
constexpr std::size_t kMaxSecretFile = 4096;

// The file's bytes, or nothing with `reason` saying why. Refused as well:
// a file larger than kMaxSecretFile and, on Linux, one that is not a
// regular file or that others (neither its owner nor its group) may read or
// write.
std::optional<std::string> ReadSecretFile(const std::string& path, std::string& reason);

}  // namespace quelm::platform
