#include "platform/registry.h"

namespace quelm::platform {

// Linux keeps no registry: every key is missing.

std::vector<std::string> RegistrySubkeys(const std::string&) { return {}; }

std::string RegistryValue(const std::string&, const std::string&) { return {}; }

}  // namespace quelm::platform
