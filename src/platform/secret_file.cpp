#include "platform/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quelm::platform {

std::optional<std::string> ReadSecretFile(const std::string& path, std::string& reason) {
  // Non-blocking, so that a FIFO in its place cannot hold the start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    reason = std::strerror(errno);
    return std::nullopt;
  }
  std::optional<std::string> content;
  struct stat st {};
  // The rights of the file actually opened, not of what the name showed.
  if (::fstat(fd, &st) != 0) {
    reason = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
  } else if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    reason = "others may read or write it (chmod o-rw)";
  } else {
    std::string bytes;
    char buffer[512];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        reason = std::strerror(errno);
        break;
      }
      if (n == 0) {
        content = std::move(bytes);
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
      if (bytes.size() > kMaxSecretFile) {
        reason = "longer than " + std::to_string(kMaxSecretFile) + " bytes";
        break;
      }
    }
  }
  ::close(fd);
  return content;
}

}  // namespace quelm::platform
