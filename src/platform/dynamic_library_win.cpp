/*
 * Windows side of TDynamicLibrary, on LoadLibrary and GetProcAddress, with load failures described
 * through SystemErrorText.
 */
#include "platform/dynamic_library.h"

#include <windows.h>

#include "platform/system_error_win.h"

namespace quelm::platform {

bool TDynamicLibrary::Open(const std::string& fileName) {
  Close();
  errorText_.clear();
  // No message box when the library or one it needs is missing.
  const UINT oldMode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  handle_ = reinterpret_cast<void*>(::LoadLibraryA(fileName.c_str()));
  // The code is read straight after the load, before the mode is restored, so no later call can
  // replace it.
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
