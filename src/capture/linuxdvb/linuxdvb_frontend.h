#pragma once

// The front end of a Linux DVB adapter (frontend0): what it can receive, the
// LNB controls (tone, voltage, DiSEqC), tuning by properties and the signal
// readings. Every request goes through the device-file seam.
//
// Threads: tuning and the LNB controls run on the executor's thread, the
// readings also on the timer's; the kernel serialises requests on one
// descriptor. Open and Close run on the controller's thread while no other
// request is made.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/device_files.h"

namespace quelm {

enum class TDeliverySystem { DvbS, DvbS2 };
// What the front end is told to expect; Auto only where it finds it itself.
enum class TModulation { Qpsk, Psk8, Auto };
enum class TLnbVoltage { Off, V13, V18 };

struct TFrontendInfo {
  std::string Name;
  bool Satellite = false;  // DVB-S or DVB-S2
  bool DvbS2 = false;
  // Finds the modulation by itself (FE_CAN_QAM_AUTO), so a DVB-S2 tune can
  // leave it open.
  bool DetectsModulation = false;
  uint32_t SymbolRateMin = 0;  // symbols per second; 0: not stated
  uint32_t SymbolRateMax = 0;
};

struct TFrontendStatus {
  bool Carrier = false;
  bool Viterbi = false;
  bool Sync = false;
  bool Lock = false;  // everything needed to receive
};

struct TSignalReading {
  int32_t Strength = 0;       // percent
  int32_t Quality = 0;        // percent
  std::optional<double> Snr;  // dB, when the front end states it in dB
};

class TLinuxDvbFrontend {
 public:
  explicit TLinuxDvbFrontend(platform::IDeviceFiles& files) : files_(files) {}
  ~TLinuxDvbFrontend() { Close(); }
  TLinuxDvbFrontend(const TLinuxDvbFrontend&) = delete;
  TLinuxDvbFrontend& operator=(const TLinuxDvbFrontend&) = delete;

  // 0, or the negated error of the open.
  int Open(const std::string& path);
  void Close();
  bool IsOpen() const { return fd_.load() >= 0; }

  std::optional<TFrontendInfo> ReadInfo();

  bool SetTone(bool on);
  bool SetVoltage(TLnbVoltage voltage);
  bool SendBurst(bool burstB);
  // A DiSEqC master command of 1 to 6 bytes.
  bool SendMasterCommand(std::span<const uint8_t> bytes);
  // Starts the search for a transponder at `intermediateKhz`.
  bool Tune(TDeliverySystem system, TModulation modulation, uint32_t intermediateKhz, uint32_t symbolsPerSecond);

  // Nothing when the request fails.
  std::optional<TFrontendStatus> ReadStatus();
  // The statistics of the current API, each measure falling back on the
  // older requests where the front end gives none.
  TSignalReading ReadSignal();

 private:
  int Control(unsigned long request, void* argument) { return files_.Control(fd_.load(), request, argument); }
  // The older requests, which pass their argument as a value.
  int ControlValue(unsigned long request, unsigned long value);

  platform::IDeviceFiles& files_;
  std::atomic<int> fd_{-1};
};

// How the statistics become the record's percentages.
int32_t StrengthPercentOfDbm(double dbm);
int32_t QualityPercentOfDb(double db);
int32_t PercentOfRelative(uint64_t relative);

}  // namespace quelm
