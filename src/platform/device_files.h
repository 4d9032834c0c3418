#pragma once

// Device files of kernel drivers (a Linux DVB adapter's front end, demux and
// DVR) and the few system calls made on them. Everything goes through one
// interface so that tests can put a simulated adapter in its place.
// Systems without such devices list none and open none.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quelm::platform {

// Results below 0 are the negated system error number (-EAGAIN, ...).
class IDeviceFiles {
 public:
  virtual ~IDeviceFiles() = default;
  // Names of the entries of a folder, sorted; empty when it does not exist.
  virtual std::vector<std::string> List(const std::string& folder) = 0;
  // The path with every link resolved; nothing when it does not exist.
  virtual std::optional<std::string> Resolve(const std::string& path) = 0;
  // A small text file (a driver attribute); nothing when unreadable.
  virtual std::optional<std::string> ReadText(const std::string& path) = 0;

  // A descriptor, or an error. Never blocks on reads when `nonBlocking`.
  virtual int Open(const std::string& path, bool write, bool nonBlocking) = 0;
  virtual void Close(int fd) = 0;
  // The driver's control request with its argument record.
  virtual int Control(int fd, unsigned long request, void* argument) = 0;
  // Bytes read (0 and above), or an error.
  virtual long Read(int fd, void* buffer, std::size_t bytes) = 0;
  // Waits at most `timeout` for data to read: 1 when there is some, 0 when
  // the time passed, an error otherwise.
  virtual int WaitReadable(int fd, std::chrono::milliseconds timeout) = 0;
};

// The system's own; this side of the seam differs per system.
IDeviceFiles& SystemDeviceFiles();
// The one in use: the system's, unless a test put another in place.
IDeviceFiles& DeviceFiles();
// nullptr puts the system's back.
void SetDeviceFiles(IDeviceFiles* files);

// The text of a negated error number, as the system words it.
std::string ErrorText(int negatedError);

}  // namespace quelm::platform
