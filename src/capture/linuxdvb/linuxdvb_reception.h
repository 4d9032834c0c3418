#pragma once

// The whole transport stream of a Linux DVB adapter: one demux filter on
// the pseudo PID that passes every packet, output to the adapter's DVR
// device, which the card thread reads. Cards whose hardware filter cannot
// pass the whole stream refuse that filter and are not supported.
//
// Threads: the card thread only (its watchdog reopens it).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/device_files.h"

namespace quelm {

// The pseudo PID of the Linux demux for every packet of the stream.
inline constexpr uint16_t kWholeStreamPid = 0x2000;

class TLinuxDvbReception {
 public:
  explicit TLinuxDvbReception(platform::IDeviceFiles& files) : files_(files) {}
  ~TLinuxDvbReception() { Close(); }
  TLinuxDvbReception(const TLinuxDvbReception&) = delete;
  TLinuxDvbReception& operator=(const TLinuxDvbReception&) = delete;

  // Opens demux0 and dvr0 of the adapter folder and starts the filter; on
  // failure logs why, closes what it opened and returns false.
  bool Open(const std::string& adapterFolder);
  // Stops the filter and closes both devices.
  void Close();
  bool IsOpen() const { return dvr_ >= 0; }

  // What WaitReadable and Read of the seam give for the DVR device.
  int WaitReadable(std::chrono::milliseconds timeout) { return files_.WaitReadable(dvr_, timeout); }
  long Read(uint8_t* into, std::size_t bytes) { return files_.Read(dvr_, into, bytes); }

 private:
  platform::IDeviceFiles& files_;
  int demux_ = -1;
  int dvr_ = -1;
};

}  // namespace quelm
