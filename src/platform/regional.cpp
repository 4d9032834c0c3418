#include "platform/regional.h"

#include <atomic>
#include <mutex>

namespace quelm::platform {
namespace {

std::mutex& SettingsMutex() {
  static std::mutex mutex;
  return mutex;
}

RegionalSettings& Settings() {
  static RegionalSettings settings = SystemRegional();
  return settings;
}

std::atomic<char>& Separator() {
  static std::atomic<char> separator{Settings().DecimalSeparator};
  return separator;
}

}  // namespace

RegionalSettings Regional() {
  std::lock_guard lock(SettingsMutex());
  return Settings();
}

char DecimalSeparator() { return Separator().load(std::memory_order_relaxed); }

void SetRegional(const RegionalSettings& settings) {
  std::lock_guard lock(SettingsMutex());
  Settings() = settings;
  Separator().store(settings.DecimalSeparator, std::memory_order_relaxed);
}

std::string FormatTime(const std::string& pattern, const std::tm& local) {
  char buffer[256];
  std::size_t n = std::strftime(buffer, sizeof buffer, pattern.c_str(), &local);
  return std::string(buffer, n);
}

}  // namespace quelm::platform
