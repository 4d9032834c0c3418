#include "platform/regional.h"

#include <langinfo.h>
#include <locale.h>

namespace quelm::platform {

RegionalSettings SystemRegional() {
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

}  // namespace quelm::platform
