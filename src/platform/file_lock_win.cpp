#include "platform/file_lock.h"

#include <windows.h>

namespace quelm::platform {
namespace {

HANDLE Handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// The whole range a lock covers; the file itself stays empty.
constexpr DWORD kRangeLow = MAXDWORD, kRangeHigh = MAXDWORD;

}  // namespace

TFileLock::~TFileLock() {
  if (handle_ >= 0) ::CloseHandle(Handle(handle_));
}

bool TFileLock::Acquire() {
  if (depth_++ > 0) return locked_;
  // Opened anew for the first hold after a failure: the folder may exist now.
  if (handle_ < 0) {
    HANDLE file = ::CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) handle_ = reinterpret_cast<std::intptr_t>(file);
  }
  if (handle_ < 0) return locked_ = false;
  OVERLAPPED start{};
  return locked_ = ::LockFileEx(Handle(handle_), LOCKFILE_EXCLUSIVE_LOCK, 0, kRangeLow, kRangeHigh, &start) != 0;
}

void TFileLock::Release() {
  if (depth_ == 0 || --depth_ > 0) return;
  if (locked_) {
    OVERLAPPED start{};
    ::UnlockFileEx(Handle(handle_), 0, kRangeLow, kRangeHigh, &start);
  }
  locked_ = false;
}

}  // namespace quelm::platform
