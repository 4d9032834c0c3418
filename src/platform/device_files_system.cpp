#include "platform/device_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

namespace quelm::platform {

namespace {

int Failed() { return -errno; }

// Calls interrupted by a signal are simply made again.
template <typename Call>
auto Retrying(Call call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

class TSystemDeviceFiles final : public IDeviceFiles {
 public:
  std::vector<std::string> List(const std::string& folder) override {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::optional<std::string> Resolve(const std::string& path) override {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
  }

  std::optional<std::string> ReadText(const std::string& path) override { return ReadFile(path); }

  int Open(const std::string& path, bool write, bool nonBlocking) override {
    const int flags = (write ? O_RDWR : O_RDONLY) | (nonBlocking ? O_NONBLOCK : 0) | O_CLOEXEC;
    const int fd = Retrying([&] { return open(path.c_str(), flags); });
    return fd >= 0 ? fd : Failed();
  }

  void Close(int fd) override {
    if (fd >= 0) close(fd);
  }

  int Control(int fd, unsigned long request, void* argument) override {
    const int result = Retrying([&] { return ioctl(fd, request, argument); });
    return result >= 0 ? result : Failed();
  }

  long Read(int fd, void* buffer, std::size_t bytes) override {
    const ssize_t result = Retrying([&] { return read(fd, buffer, bytes); });
    return result >= 0 ? static_cast<long>(result) : Failed();
  }

  int WaitReadable(int fd, std::chrono::milliseconds timeout) override {
    pollfd entry{fd, POLLIN, 0};
    const int result = poll(&entry, 1, static_cast<int>(timeout.count()));
    if (result < 0) return errno == EINTR ? 0 : Failed();
    if (result == 0) return 0;
    // An error or hang-up on the device is something for read to report.
    return 1;
  }
};

}  // namespace

IDeviceFiles& SystemDeviceFiles() {
  static TSystemDeviceFiles files;
  return files;
}

}  // namespace quelm::platform
