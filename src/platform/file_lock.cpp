#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace quelm::platform {

TFileLock::~TFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool TFileLock::Acquire() {
  if (depth_++ > 0) return locked_;
  // Opened anew for the first hold after a failure: the folder may exist now.
  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return locked_ = false;
  int result;
  do {
    result = ::flock(fd_, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  return locked_ = result == 0;
}

void TFileLock::Release() {
  if (depth_ == 0 || --depth_ > 0) return;
  if (locked_) ::flock(fd_, LOCK_UN);
  locked_ = false;
}

}  // namespace quelm::platform
