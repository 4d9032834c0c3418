#include "platform/device_files.h"

#include <atomic>
#include <cstring>

namespace quelm::platform {
namespace {

std::atomic<IDeviceFiles*> current{nullptr};

}  // namespace

IDeviceFiles& DeviceFiles() {
  IDeviceFiles* files = current.load();
  return files ? *files : SystemDeviceFiles();
}

void SetDeviceFiles(IDeviceFiles* files) { current.store(files); }

std::string ErrorText(int negatedError) { return std::strerror(-negatedError); }

}  // namespace quelm::platform
