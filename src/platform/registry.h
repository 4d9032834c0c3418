#pragma once

// Read access to the machine-wide part of the system registry. Systems
// without one answer as a registry without the key: no subkeys, empty values.

#include <string>
#include <vector>

namespace quelm::platform {

// Names of the subkeys of a key below the machine root, in the registry's
// order; empty when the key cannot be opened.
std::vector<std::string> RegistrySubkeys(const std::string& machineKey);

// A value of a key below the machine root as text; empty when the key or
// the value is missing.
std::string RegistryValue(const std::string& machineKey, const std::string& valueName);

}  // namespace quelm::platform
