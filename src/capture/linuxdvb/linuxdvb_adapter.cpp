#include "capture/linuxdvb/linuxdvb_adapter.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "store/hashutils.h"

namespace quelm {

namespace {

constexpr std::string_view kAdapterPrefix = "adapter";
constexpr std::size_t kCardIdDigits = 12;

}  // namespace

std::string AdapterFolder(int adapter) {
  return std::string(kDvbDeviceFolder) + "/" + std::string(kAdapterPrefix) + std::to_string(adapter);
}

std::vector<int> AdapterNumbers(platform::IDeviceFiles& files) {
  std::vector<int> numbers;
  for (const std::string& name : files.List(kDvbDeviceFolder)) {
    if (!name.starts_with(kAdapterPrefix)) continue;
    const char* first = name.data() + kAdapterPrefix.size();
    const char* last = name.data() + name.size();
    int number = 0;
    const auto [end, error] = std::from_chars(first, last, number);
    if (error == std::errc() && end == last && first != last && number >= 0) numbers.push_back(number);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::string AdapterIdentity(platform::IDeviceFiles& files, int adapter, const std::string& frontendName) {
  const std::string link = "/sys/class/dvb/dvb" + std::to_string(adapter) + ".frontend0/device";
  if (auto device = files.Resolve(link)) return *device;
  return frontendName + " on " + AdapterFolder(adapter);
}

std::string CardIdOfIdentity(const std::string& identity) {
  std::string id = Sha1Hex(identity).substr(0, kCardIdDigits);
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return id;
}

}  // namespace quelm
