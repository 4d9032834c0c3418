/*
 * Windows side of the device interface functions. SetupAPI lists the present interfaces of a class
 * and reads each one's path and its registry text properties. CreateFile and DeviceIoControl open
 * a path and send it buffered requests. A device handle travels as a TDeviceFile integer, the
 * invalid handle becoming kNoDeviceFile, and each handle OpenDeviceFile gives is meant for
 * CloseDeviceFile.
 */
#include "platform/device_interfaces.h"

// windows.h first: the other system headers need its types.
#include <windows.h>

#include <setupapi.h>

#include <cstdio>
#include <vector>

namespace quelm::platform {
namespace {

bool ParseGuid(const std::string& text, GUID& guid) {
  unsigned long data1 = 0;
  unsigned int data2 = 0, data3 = 0, b[8] = {};
  // The class text must carry the braces and hyphens in this layout; fewer than eleven converted
  // fields counts as a malformed GUID, and the caller then finds nothing.
  if (std::sscanf(text.c_str(), "{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &data1, &data2, &data3, &b[0], &b[1], &b[2],
                  &b[3], &b[4], &b[5], &b[6], &b[7]) != 11) {
    return false;
  }
  guid.Data1 = data1;
  guid.Data2 = static_cast<unsigned short>(data2);
  guid.Data3 = static_cast<unsigned short>(data3);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<unsigned char>(b[i]);
  return true;
}

// A text property of the device; empty when it has none. Multi-strings give
// their first string.
std::string DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  char buffer[1024] = {};
  DWORD type = 0;
  // Two bytes are held back, so the zeroed buffer always ends in zeros. A multi-string's strings
  // are separated by NULs, so building the string stops at the first one. A property too large for
  // the buffer fails the call and gives empty text.
  if (!::SetupDiGetDeviceRegistryPropertyA(set, &device, property, &type, reinterpret_cast<BYTE*>(buffer),
                                           sizeof buffer - 2, nullptr)) {
    return {};
  }
  return std::string(buffer);
}

}  // namespace

std::vector<TDeviceInterfaceInfo> PresentDeviceInterfaces(const std::string& classGuid) {
  std::vector<TDeviceInterfaceInfo> found;
  GUID guid{};
  if (!ParseGuid(classGuid, guid)) return found;
  HDEVINFO set = ::SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return found;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof interfaceData;
    if (!::SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &interfaceData)) break;
    DWORD size = 0;
    ::SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
    std::vector<uint8_t> buffer(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    // cbSize takes the size of the fixed structure, not the size of the whole buffer.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // An interface whose detail cannot be read is skipped; the loop ends only when enumeration
    // runs past the last index.
    if (!::SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, size, nullptr, &device)) continue;
    TDeviceInterfaceInfo info;
    info.Path = detail->DevicePath;
    info.DetailSize = size;
    info.FriendlyName = DeviceProperty(set, device, SPDRP_FRIENDLYNAME);
    info.Description = DeviceProperty(set, device, SPDRP_DEVICEDESC);
    info.HardwareId = DeviceProperty(set, device, SPDRP_HARDWAREID);
    found.push_back(std::move(info));
  }
  ::SetupDiDestroyDeviceInfoList(set);
  return found;
}

TDeviceFile OpenDeviceFile(const std::string& path) {
  HANDLE device = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return device == INVALID_HANDLE_VALUE ? kNoDeviceFile : reinterpret_cast<TDeviceFile>(device);
}

void CloseDeviceFile(TDeviceFile device) {
  if (device != kNoDeviceFile) ::CloseHandle(reinterpret_cast<HANDLE>(device));
}

bool DeviceRequest(TDeviceFile device, uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output) {
  if (device == kNoDeviceFile) return false;
  DWORD returned = 0;
  // The input goes in as a non-const pointer because the API is declared that way; the count of
  // bytes returned is not passed on to the caller.
  return ::DeviceIoControl(reinterpret_cast<HANDLE>(device), code, const_cast<uint8_t*>(input.data()),
                           static_cast<DWORD>(input.size()), output.data(), static_cast<DWORD>(output.size()),
                           &returned, nullptr) != 0;
}

}  // namespace quelm::platform
