#pragma once

// The system's own text for an error code of GetLastError (Windows only).

#include <windows.h>

#include <string>

namespace quelm::platform {

inline std::string SystemErrorText(DWORD error) {
  char text[512] = {};
  const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                        text, sizeof text, nullptr);
  std::string message(text, length);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message.empty() ? "system error " + std::to_string(error) : message;
}

}  // namespace quelm::platform
