#pragma once

// An exclusive lock that other processes honour: flock on a lock file. The
// processes of one machine that share a data folder take turns with it.

#include <cstdint>
#include <string>

namespace quelm::platform {

// Counts nested holds, so an owner that is re-entered (under its own
// recursive mutex) takes the file lock once. Not thread-safe: the owner
// serialises its use.
class TFileLock {
 public:
  explicit TFileLock(std::string path) : path_(std::move(path)) {}
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

  // Waits for the lock. False when the lock file cannot be opened or locked;
  // the caller goes on then, as alone as it can be.
  bool Acquire();
  void Release();

 private:
  std::string path_;
  std::intptr_t handle_ = -1;  // the system's handle of the open lock file
  int depth_ = 0;
  bool locked_ = false;
};

// Holds a TFileLock for a scope.
class TFileLockHold {
 public:
  explicit TFileLockHold(TFileLock& lock) : lock_(lock) { lock_.Acquire(); }
  ~TFileLockHold() { lock_.Release(); }
  TFileLockHold(const TFileLockHold&) = delete;
  TFileLockHold& operator=(const TFileLockHold&) = delete;

 private:
  TFileLock& lock_;
};

}  // namespace quelm::platform
