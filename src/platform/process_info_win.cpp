#include "platform/process_info.h"

#include <windows.h>

namespace quelm::platform {

std::string ExecutablePath() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::string ExecutableFolder() {
  std::string path = ExecutablePath();
  auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string(".\\") : path.substr(0, slash + 1);
}

int ProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

}  // namespace quelm::platform
