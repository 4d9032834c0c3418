#include "sim/sky/sim_file.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace quelm::sim {

std::vector<uint8_t> ReadRegularFile(const std::string& path, std::uintmax_t limit) {
  namespace fs = std::filesystem;
  const auto fail = [&](const std::string& reason) { throw std::runtime_error(path + ": " + reason); };
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) fail("no such file");
  if (error) fail(error.message());
  if (!fs::is_regular_file(status)) fail(fs::is_directory(status) ? "a folder, not a file" : "not a regular file");
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) fail(error.message());
  if (size > limit) fail("larger than " + std::to_string(limit) + " bytes");

  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) fail(errno != 0 ? std::generic_category().message(errno) : "cannot be opened");
  std::vector<uint8_t> data(static_cast<std::size_t>(size));
  file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (static_cast<std::uintmax_t>(file.gcount()) != size) fail("cannot be read (shorter than its size)");
  return data;
}

}  // namespace quelm::sim
