#include "platform/regional.h"

#include <windows.h>

namespace quelm::platform {
namespace {

std::string LocaleText(LCTYPE item) {
  char text[128] = {};
  const int length = ::GetLocaleInfoA(LOCALE_USER_DEFAULT, item, text, sizeof text);
  return length > 1 ? std::string(text, static_cast<std::size_t>(length - 1)) : std::string();
}

// The strftime pattern of a Windows date or time picture ("dd.MM.yyyy",
// "h:mm:ss tt"). Runs of one letter are one field; text in single quotes is
// copied; '#' drops the leading zero in the C runtime's strftime.
std::string StrftimePattern(const std::string& picture) {
  std::string pattern;
  for (std::size_t i = 0; i < picture.size();) {
    const char c = picture[i];
    if (c == '\'') {
      const std::size_t close = picture.find('\'', i + 1);
      const std::size_t end = close == std::string::npos ? picture.size() : close;
      for (std::size_t j = i + 1; j < end; ++j)
        pattern += picture[j] == '%' ? std::string("%%") : std::string(1, picture[j]);
      i = end + 1;
      continue;
    }
    std::size_t run = 1;
    while (i + run < picture.size() && picture[i + run] == c) ++run;
    i += run;
    switch (c) {
      case 'd': pattern += run == 1 ? "%#d" : run == 2 ? "%d" : run == 3 ? "%a" : "%A"; break;
      case 'M': pattern += run == 1 ? "%#m" : run == 2 ? "%m" : run == 3 ? "%b" : "%B"; break;
      case 'y': pattern += run <= 2 ? "%y" : "%Y"; break;
      case 'g': break;  // era: none in the Gregorian calendar
      case 'h': pattern += run == 1 ? "%#I" : "%I"; break;
      case 'H': pattern += run == 1 ? "%#H" : "%H"; break;
      case 'm': pattern += run == 1 ? "%#M" : "%M"; break;
      case 's': pattern += run == 1 ? "%#S" : "%S"; break;
      case 't': pattern += "%p"; break;
      case '%': pattern.append(run * 2, '%'); break;
      default: pattern.append(run, c);
    }
  }
  return pattern;
}

}  // namespace

RegionalSettings SystemRegional() {
  RegionalSettings settings;
  if (std::string decimal = LocaleText(LOCALE_SDECIMAL); decimal.size() == 1) settings.DecimalSeparator = decimal[0];
  if (std::string date = LocaleText(LOCALE_SSHORTDATE); !date.empty()) settings.ShortDateFormat = StrftimePattern(date);
  if (std::string time = LocaleText(LOCALE_STIMEFORMAT); !time.empty()) settings.LongTimeFormat = StrftimePattern(time);
  return settings;
}

}  // namespace quelm::platform
