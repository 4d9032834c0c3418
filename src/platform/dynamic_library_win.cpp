#include "platform/dynamic_library.h"

#include <windows.h>

namespace quelm::platform {
namespace {

std::string SystemErrorText(DWORD error) {
  char text[512] = {};
  DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                  sizeof text, nullptr);
  std::string message(text, length);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

}  // namespace

bool TDynamicLibrary::Open(const std::string& fileName) {
  Close();
  errorText_.clear();
  // No message box when the library or one it needs is missing.
  const UINT oldMode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  handle_ = reinterpret_cast<void*>(::LoadLibraryA(fileName.c_str()));
  const DWORD error = ::GetLastError();
  ::SetErrorMode(oldMode);
  if (!handle_) {
    errorText_ = fileName + ": " + SystemErrorText(error);
  }
  return handle_ != nullptr;
}

void TDynamicLibrary::Close() {
  if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

void* TDynamicLibrary::Symbol(const char* name) const {
  if (!handle_) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace quelm::platform
