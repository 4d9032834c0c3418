#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "capture/linuxdvb/linuxdvb_frontend.h"
#include "capture/linuxdvb/linuxdvb_reception.h"
#include "capture/tuning.h"
#include "platform/device_files.h"

namespace quelm {

// Any DVB-S/S2 card of a Linux machine, through the kernel's DVB API:
// frontend0 tunes and drives the LNB, one demux filter passes the whole
// stream into dvr0, which the card thread reads in blocks of 512 packets.
// The card id is derived from where the card sits (see AdapterIdentity).
//
// Threads: Execute reads on the card thread and restarts the reception
// (holding TuneLock) when the stream stalls while locked; Tune (holding
// TuneLock), TuneDirect (holding it too) and SendDiseqc run on the
// executor's thread, GetStatus on the timer's. Open and Close run on the
// controller's thread.
class TDVBLinuxDvbThread final : public TTuningCardThread {
 public:
  // Without a clock the steady clock is used; the devices are those of
  // platform::DeviceFiles() when the object is made.
  explicit TDVBLinuxDvbThread(std::unique_ptr<platform::IUdpSender> sender = nullptr,
                              platform::IClock* clock = nullptr);
  ~TDVBLinuxDvbThread() override;

  // cardNumber n opens /dev/dvb/adapter<n>; -1 the first adapter whose
  // front end receives satellites. False, without a message, when there is
  // no such adapter; with the reason in the log when it does not open.
  bool Open(int cardNumber) override;
  void Close() override;
  bool GetStatus(TSignalStatus& status) override;
  void TuneDirect(const TLnbTuning& tuning) override;
  void SendDiseqc(const std::string& bytesText) override;
  void GetCardId(std::string& cardId) override { cardId = cardId_; }

  // Polls of 1 ms without data while locked before the reception restarts.
  static constexpr uint64_t kWatchdogPolls = 10000;

 protected:
  void Execute(std::stop_token stop) override;
  bool PrepareTune(const TTransponder& transponder, int32_t localOscillator, const std::string& actions) override;
  void BeforeLockWait() override;
  bool LockReported() override;
  void AfterMissedLock() override;
  void LockLost() override { signalLocked_ = false; }

 private:
  // Opens adapter n when its front end receives satellites. Says why not in
  // the log, except when the adapter is not there or (unless `chosen`) is
  // not for satellites.
  bool OpenAdapter(int adapter, bool chosen);
  // Tunes the intermediate frequency as the current delivery system.
  bool TuneFrontend();
  // Reads into PacketBuffer and hands on each whole block; false when the
  // stream stalled while locked.
  bool Receive(std::stop_token stop);
  void RestartReception();

  platform::IDeviceFiles& files_;
  TLinuxDvbFrontend frontend_;
  TLinuxDvbReception reception_;
  TFrontendInfo info_;
  std::string adapterFolder_;
  std::atomic<bool> opened_{false};

  std::string cardId_;
  // The last GetStatus or Tune found lock; the watchdog counts only then.
  std::atomic<bool> signalLocked_{false};

  // The tuning in progress, guarded by TuneLock.
  TDeliverySystem system_ = TDeliverySystem::DvbS;
  uint32_t intermediateKhz_ = 0;
  uint32_t symbolsPerSecond_ = 0;
  int missedLocks_ = 0;
};

}  // namespace quelm
