/*
 * POSIX side of TDynamicLibrary, on dlopen and dlsym. Close always leaves handle_ null, so Open,
 * Close and the destructor may follow one another in any order.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace quelm::platform {

bool TDynamicLibrary::Open(const std::string& fileName) {
  Close();
  errorText_.clear();
  // RTLD_LOCAL: two libraries exporting the same names must not mix.
  handle_ = ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* error = ::dlerror();
    // dlerror can give null, and a message naming the file takes its place then.
    errorText_ = error ? error : "cannot load " + fileName;
  }
  return handle_ != nullptr;
}

void TDynamicLibrary::Close() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

void* TDynamicLibrary::Symbol(const char* name) const {
  if (!handle_) return nullptr;
  return ::dlsym(handle_, name);
}

}  // namespace quelm::platform
