#include "platform/regional.h"

namespace quelm::platform {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
long DaysFromCivil(long year, unsigned month, unsigned day) {
  year -= month <= 2;
  const long era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<long>(dayOfEra) - 719468;
}

long SecondsOf(const std::tm& t) {
  return DaysFromCivil(t.tm_year + 1900L, static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday)) *
             86400 +
         t.tm_hour * 3600L + t.tm_min * 60L + t.tm_sec;
}

}  // namespace

// The C runtime's struct tm has no offset field: the two broken-down times
// of the same moment differ by it.
long UtcOffsetSeconds(std::time_t moment) {
  std::tm local{};
  std::tm utc{};
  localtime_r(&moment, &local);
  gmtime_r(&moment, &utc);
  return SecondsOf(local) - SecondsOf(utc);
}

}  // namespace quelm::platform
