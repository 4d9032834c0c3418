#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace quelm::platform {

TFileLock::~TFileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool TFileLock::Acquire() {
  if (depth_++ > 0) return locked_;
  // Opened anew for the first hold after a failure: the folder may exist now.
  if (handle_ < 0) handle_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (handle_ < 0) return locked_ = false;
  int result;
  do {
    result = ::flock(static_cast<int>(handle_), LOCK_EX);
  } while (result != 0 && errno == EINTR);
  return locked_ = result == 0;
}

void TFileLock::Release() {
  if (depth_ == 0 || --depth_ > 0) return;
  if (locked_) ::flock(static_cast<int>(handle_), LOCK_UN);
  locked_ = false;
}

}  // namespace quelm::platform
