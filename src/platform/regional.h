#pragma once

#include <ctime>
#include <string>

namespace quelm::platform {

// The user's regional formats, read once from the process environment
// (LC_ALL / LC_TIME / LC_NUMERIC / LANG) like a desktop's regional settings.
struct RegionalSettings {
  char DecimalSeparator = '.';
  std::string ShortDateFormat = "%m/%d/%y";  // strftime pattern
  std::string LongTimeFormat = "%H:%M:%S";   // strftime pattern
};

RegionalSettings Regional();

// The settings as the system gives them now, without the process-wide copy.
RegionalSettings SystemRegional();

// Shorthand for the decimal separator alone (no copy of the formats).
char DecimalSeparator();

// Replaces the process-wide settings; for hosts that want fixed formats and
// for tests.
void SetRegional(const RegionalSettings& settings);

// Seconds the local time of that moment is ahead of UTC.
long UtcOffsetSeconds(std::time_t moment);

std::string FormatTime(const std::string& pattern, const std::tm& local);

}  // namespace quelm::platform
