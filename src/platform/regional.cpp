#include "platform/regional.h"

#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <mutex>

namespace quelm::platform {
namespace {

RegionalSettings FromEnvironment() {
  RegionalSettings settings;
  // The empty locale name takes LC_ALL / LC_* / LANG from the environment,
  // without changing the locale of the process itself.
  if (locale_t loc = newlocale(LC_TIME_MASK | LC_NUMERIC_MASK, "", static_cast<locale_t>(0))) {
    if (const char* sep = nl_langinfo_l(RADIXCHAR, loc); sep && sep[0] && !sep[1]) {
      settings.DecimalSeparator = sep[0];
    }
    if (const char* date = nl_langinfo_l(D_FMT, loc); date && *date) settings.ShortDateFormat = date;
    if (const char* time = nl_langinfo_l(T_FMT, loc); time && *time) settings.LongTimeFormat = time;
    freelocale(loc);
  }
  return settings;
}

std::mutex& SettingsMutex() {
  static std::mutex mutex;
  return mutex;
}

RegionalSettings& Settings() {
  static RegionalSettings settings = FromEnvironment();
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
