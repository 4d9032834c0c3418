#pragma once

// Reading the files a sky names. Only regular files are opened, so that a
// FIFO or a device named by mistake can neither block the reader nor feed it
// without end, and their size is checked before a byte is read.

#include <cstdint>
#include <string>
#include <vector>

namespace quelm::sim {

// The whole file. Throws std::runtime_error "<path>: <reason>" when it is
// missing, not a regular file, above `limit` bytes or cannot be read.
std::vector<uint8_t> ReadRegularFile(const std::string& path, std::uintmax_t limit);

}  // namespace quelm::sim
