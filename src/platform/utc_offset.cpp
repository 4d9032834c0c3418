#include "platform/regional.h"

namespace quelm::platform {

long UtcOffsetSeconds(std::time_t moment) {
  std::tm local{};
  localtime_r(&moment, &local);
  return local.tm_gmtoff;
}

}  // namespace quelm::platform
