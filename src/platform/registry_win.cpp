/*
 * Reads keys and values below HKEY_LOCAL_MACHINE through the ANSI registry calls. Each function
 * opens its key through TKey, which closes it on every return, so a key that cannot be opened just
 * yields an empty result. A value is fetched in two queries: one for its size, one for its bytes.
 */
#include "platform/registry.h"

#include <windows.h>

#include <cstring>

namespace quelm::platform {
namespace {

// An open key below HKEY_LOCAL_MACHINE, closed when it goes.
class TKey {
 public:
  explicit TKey(const std::string& machineKey) {
    // A failed open leaves key_ null, which both functions test through Get before any other call.
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, machineKey.c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~TKey() {
    if (key_) ::RegCloseKey(key_);
  }
  TKey(const TKey&) = delete;
  TKey& operator=(const TKey&) = delete;
  HKEY Get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

std::vector<std::string> RegistrySubkeys(const std::string& machineKey) {
  std::vector<std::string> names;
  TKey key(machineKey);
  if (!key.Get()) return names;
  for (DWORD index = 0;; ++index) {
    char name[256];  // the longest key name the registry allows is 255
    DWORD length = sizeof name;
    const LONG result = ::RegEnumKeyExA(key.Get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    // Enumeration ends at the first index that fails, normally with ERROR_NO_MORE_ITEMS; any other
    // error also ends it, keeping the names found so far.
    if (result != ERROR_SUCCESS) break;
    // length comes back as the count of characters without the NUL, so the name is copied without
    // it.
    names.emplace_back(name, length);
  }
  return names;
}

std::string RegistryValue(const std::string& machineKey, const std::string& valueName) {
  TKey key(machineKey);
  if (!key.Get()) return {};
  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExA(key.Get(), valueName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
  std::string data(size, '\0');
  if (::RegQueryValueExA(key.Get(), valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  data.resize(size);
  // A DWORD becomes its decimal text, so a stored 1 gives "1".
  if (type == REG_DWORD && size == sizeof(DWORD)) {
    DWORD number = 0;
    std::memcpy(&number, data.data(), sizeof number);
    return std::to_string(number);
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
  // Stored strings may or may not carry their terminating NUL.
  while (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
}

}  // namespace quelm::platform
