#pragma once

// Where a Linux DVB adapter's device files are and how the card is known
// across restarts.

#include <string>
#include <vector>

#include "platform/device_files.h"

namespace quelm {

inline constexpr const char* kDvbDeviceFolder = "/dev/dvb";

// "/dev/dvb/adapter<n>".
std::string AdapterFolder(int adapter);
// The adapters present, in number order; none when /dev/dvb does not exist.
std::vector<int> AdapterNumbers(platform::IDeviceFiles& files);

// What identifies the card behind adapter n: the path of its device in the
// kernel's device tree (the bus slot or port it sits in), which does not
// change with the order the adapters are numbered in. Without that tree, the
// front end's name and the adapter's number.
std::string AdapterIdentity(platform::IDeviceFiles& files, int adapter, const std::string& frontendName);

// The card id of the satellites sections: the first twelve hexadecimal
// digits, upper case, of the SHA-1 of the identity.
std::string CardIdOfIdentity(const std::string& identity);

}  // namespace quelm
