#include "platform/secret_file.h"

#include <windows.h>

#include "platform/system_error_win.h"

namespace quelm::platform {

// Who may read the file is a matter of its access list, which the
// administrator sets; only the size is checked here.
std::optional<std::string> ReadSecretFile(const std::string& path, std::string& reason) {
  HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    reason = SystemErrorText(::GetLastError());
    return std::nullopt;
  }
  std::optional<std::string> content;
  std::string bytes;
  char buffer[512];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
      reason = SystemErrorText(::GetLastError());
      break;
    }
    if (got == 0) {
      content = std::move(bytes);
      break;
    }
    bytes.append(buffer, got);
    if (bytes.size() > kMaxSecretFile) {
      reason = "longer than " + std::to_string(kMaxSecretFile) + " bytes";
      break;
    }
  }
  ::CloseHandle(handle);
  return content;
}

}  // namespace quelm::platform
