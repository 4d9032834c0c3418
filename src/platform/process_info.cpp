#include "platform/process_info.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <system_error>

namespace quelm::platform {

std::string ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

std::string ExecutableFolder() {
  std::string path = ExecutablePath();
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

int ProcessId() { return static_cast<int>(getpid()); }

}  // namespace quelm::platform
