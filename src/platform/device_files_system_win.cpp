#include "platform/device_files.h"

#include <cerrno>

namespace quelm::platform {
namespace {

// Windows has no device files of this kind: nothing is listed and nothing opens.
class TNoDeviceFiles final : public IDeviceFiles {
 public:
  std::vector<std::string> List(const std::string&) override { return {}; }
  std::optional<std::string> Resolve(const std::string&) override { return std::nullopt; }
  std::optional<std::string> ReadText(const std::string&) override { return std::nullopt; }
  // Not there, like an adapter that is missing: detection goes on without a word.
  int Open(const std::string&, bool, bool) override { return -ENOENT; }
  void Close(int) override {}
  int Control(int, unsigned long, void*) override { return -ENODEV; }
  long Read(int, void*, std::size_t) override { return -ENODEV; }
  int WaitReadable(int, std::chrono::milliseconds) override { return -ENODEV; }
};

}  // namespace

IDeviceFiles& SystemDeviceFiles() {
  static TNoDeviceFiles files;
  return files;
}

}  // namespace quelm::platform
