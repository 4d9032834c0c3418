#pragma once

// A shared library loaded at run time. Functions are looked up by their
// exported name; the library is released when the object goes.

#include <string>

namespace quelm::platform {

class TDynamicLibrary {
 public:
  TDynamicLibrary() = default;
  ~TDynamicLibrary() { Close(); }
  TDynamicLibrary(const TDynamicLibrary&) = delete;
  TDynamicLibrary& operator=(const TDynamicLibrary&) = delete;
  TDynamicLibrary(TDynamicLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  TDynamicLibrary& operator=(TDynamicLibrary&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.handle_;
      other.handle_ = nullptr;
    }
    return *this;
  }

  // A bare file name is searched on the system's library path, a name with
  // a folder is taken as it is. False (and ErrorText set) when it does not
  // load; a library open before is released first.
  bool Open(const std::string& fileName);
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }

  // nullptr when the library does not export the name.
  void* Symbol(const char* name) const;
  // Why the last Open failed.
  const std::string& ErrorText() const { return errorText_; }

 private:
  void* handle_ = nullptr;
  std::string errorText_;
};

}  // namespace quelm::platform
