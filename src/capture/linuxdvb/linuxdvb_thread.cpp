#include "capture/linuxdvb/linuxdvb_thread.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>

#include "capture/action_line.h"
#include "capture/linuxdvb/linuxdvb_adapter.h"
#include "capture/packet_grid.h"
#include "store/log_file.h"

namespace quelm {

using namespace std::chrono_literals;

namespace {

// Looks at the lock, 100 ms apart, before the other delivery system is
// tried: about a second each, so that DVB-S2 gets its turn in the shortest
// wait of a third attempt.
constexpr int kPollsPerSystem = 10;

static_assert(sizeof(std::array<std::array<uint8_t, kPacketBytes>, kPacketBufferSlots>) ==
                  kPacketBufferSlots * kPacketBytes,
              "the reader fills the packet slots as one run of bytes");

// Symbols per second of kS/s, or nothing when no front end could take it.
std::optional<uint32_t> SymbolsPerSecond(int32_t kiloSymbols) {
  if (kiloSymbols <= 0 || kiloSymbols > std::numeric_limits<int32_t>::max() / 1000) return std::nullopt;
  return static_cast<uint32_t>(kiloSymbols) * 1000;
}

TDeliverySystem Other(TDeliverySystem system) {
  return system == TDeliverySystem::DvbS ? TDeliverySystem::DvbS2 : TDeliverySystem::DvbS;
}

// The steps of an action line on the front end.
class TFrontendActionSteps final : public IActionSteps {
 public:
  explicit TFrontendActionSteps(TLinuxDvbFrontend& frontend) : frontend_(frontend) {}
  bool SetTone(bool on) override { return frontend_.SetTone(on); }
  bool SetVoltage(bool high) override { return frontend_.SetVoltage(high ? TLnbVoltage::V18 : TLnbVoltage::V13); }
  bool SendBurst(bool burstB) override { return frontend_.SendBurst(burstB); }
  // An empty list has nothing to send.
  bool SendMessage(std::span<const uint8_t> bytes) override {
    return bytes.empty() || frontend_.SendMasterCommand(bytes);
  }

 private:
  TLinuxDvbFrontend& frontend_;
};

}  // namespace

TDVBLinuxDvbThread::TDVBLinuxDvbThread(std::unique_ptr<platform::IUdpSender> sender, platform::IClock* clock)
    : TTuningCardThread(std::move(sender), clock),
      files_(platform::DeviceFiles()),
      frontend_(files_),
      reception_(files_) {}

TDVBLinuxDvbThread::~TDVBLinuxDvbThread() { Close(); }

// --- open and close ---------------------------------------------------------

bool TDVBLinuxDvbThread::Open(int cardNumber) {
  SetCardNumber(cardNumber);
  bool opened = false;
  if (cardNumber >= 0) {
    opened = OpenAdapter(cardNumber, true);
  } else {
    for (int adapter : AdapterNumbers(files_)) {
      if ((opened = OpenAdapter(adapter, false))) break;
    }
  }
  if (!opened) return false;

  LastPosition = -1;
  opened_ = true;
  WriteLog("Staring DVB thread.");
  StartThread();
  return true;
}

bool TDVBLinuxDvbThread::OpenAdapter(int adapter, bool chosen) {
  const std::string folder = AdapterFolder(adapter);
  const std::string frontendPath = folder + "/frontend0";
  // An adapter that is not there is no failure: detection goes on.
  if (const int error = frontend_.Open(frontendPath); error < 0) {
    if (error != -ENOENT) WriteLog("Can't open " + frontendPath + ": " + platform::ErrorText(error));
    return false;
  }
  const std::optional<TFrontendInfo> info = frontend_.ReadInfo();
  if (!info || !info->Satellite) {
    if (chosen) WriteLog(folder + " has no satellite front end.");
    frontend_.Close();
    return false;
  }
  if (!reception_.Open(folder)) {
    frontend_.Close();
    return false;
  }
  info_ = *info;
  adapterFolder_ = folder;
  SetCardNumber(adapter);
  const std::string identity = AdapterIdentity(files_, adapter, info_.Name);
  cardId_ = CardIdOfIdentity(identity);
  WriteLog("Linux DVB adapter " + folder + ": " + info_.Name + (info_.DvbS2 ? " (DVB-S/S2)" : " (DVB-S)") +
           ", device " + identity + ".");
  WriteLog("Using card [" + cardId_ + "].");
  return true;
}

void TDVBLinuxDvbThread::Close() {
  Closing = true;
  StopThread();
  if (!opened_.exchange(false)) return;
  reception_.Close();
  (void)frontend_.SetVoltage(TLnbVoltage::Off);
  frontend_.Close();
  WriteLog("Card deinitialized, LNB off.");
}

// --- reception ----------------------------------------------------------------

void TDVBLinuxDvbThread::Execute(std::stop_token stop) {
  while (!stop.stop_requested()) {
    try {
      if (!Receive(stop)) RestartReception();
    } catch (const std::exception&) {
      WriteLog("Data thread exception occured.");
    }
  }
}

bool TDVBLinuxDvbThread::Receive(std::stop_token stop) {
  uint8_t* const block = PacketBuffer[0].data();
  std::size_t fill = 0;
  std::size_t checked = 0;
  uint64_t idlePolls = 0;
  while (!stop.stop_requested()) {
    long got = 0;
    if (const int ready = reception_.WaitReadable(1ms); ready > 0) {
      got = reception_.Read(block + fill, kBlockBytes - fill);
    } else if (ready < 0) {
      // A device that fails at once must not make this loop spin.
      SleepFor(stop, 1ms);
    }
    // The kernel's buffer ran over: bytes are lost, but the stream flows
    // and the grid check below finds the packets again.
    if (got == -EOVERFLOW) idlePolls = 0;
    if (got <= 0) {
      if (signalLocked_ && ++idlePolls > kWatchdogPolls) return false;
      continue;
    }
    idlePolls = 0;
    fill = AlignPackets(block, checked, fill + static_cast<std::size_t>(got));
    checked = RecheckFrom(fill, kPacketBytes);
    if (fill == kBlockBytes) {
      HandlePackets();
      fill = checked = 0;
    }
  }
  return true;
}

void TDVBLinuxDvbThread::RestartReception() {
  std::lock_guard lock(TuneLock);
  WriteLog("Watchdog triggered... trying to restart thread....");
  reception_.Close();
  Clock().Sleep(500ms);
  // The front end stays tuned: the stream comes back without a new Tune.
  if (reception_.Open(adapterFolder_)) WriteLog("Reception restarted.");
}

// --- tuning ---------------------------------------------------------------------

bool TDVBLinuxDvbThread::TuneFrontend() { return frontend_.Tune(system_, intermediateKhz_, symbolsPerSecond_); }

bool TDVBLinuxDvbThread::PrepareTune(const TTransponder& transponder, int32_t localOscillator,
                                     const std::string& actions) {
  ReportTuning("Sending " + actions + " to DiSEqC.");
  TFrontendActionSteps steps(frontend_);
  if (!RunActions(ActionLineOf(actions), steps)) {
    ReportTuning("Error while executing DiSEqC command.");
    return false;
  }
  const int64_t intermediate = IntermediateKilohertz(transponder.Frequency, localOscillator);
  if (!IntermediateInRange(intermediate)) {
    ReportTuning("Invalid frequency.");
    return false;
  }
  const std::optional<uint32_t> symbols = SymbolsPerSecond(transponder.SymbolRate);
  if (!symbols || (info_.SymbolRateMax != 0 && (*symbols < info_.SymbolRateMin || *symbols > info_.SymbolRateMax))) {
    signalLocked_ = false;
    ReportTuning("FlexCop failed to set symbolrate");
    return false;
  }
  system_ = TDeliverySystem::DvbS;
  intermediateKhz_ = static_cast<uint32_t>(intermediate);
  symbolsPerSecond_ = *symbols;
  if (!TuneFrontend()) {
    signalLocked_ = false;
    ReportTuning("FlexCop failed to set tuner frequency");
    return false;
  }
  return true;
}

void TDVBLinuxDvbThread::BeforeLockWait() {
  missedLocks_ = 0;
  Clock().Sleep(100ms);
}

bool TDVBLinuxDvbThread::LockReported() {
  const std::optional<TFrontendStatus> status = frontend_.ReadStatus();
  if (!status || !status->Lock) return false;
  signalLocked_ = true;
  return true;
}

void TDVBLinuxDvbThread::AfterMissedLock() {
  Clock().Sleep(100ms);
  // Most transponders are DVB-S2 by now; the front end finds the frame
  // only when it looks for the right system.
  if (info_.DvbS2 && ++missedLocks_ % kPollsPerSystem == 0) {
    system_ = Other(system_);
    (void)TuneFrontend();
  }
}

void TDVBLinuxDvbThread::TuneDirect(const TLnbTuning& tuning) {
  if (!opened_) return;
  std::lock_guard lock(TuneLock);
  const int64_t intermediate = IntermediateKilohertz(tuning.Frequency, tuning.LoFrequency);
  const std::optional<uint32_t> symbols = SymbolsPerSecond(tuning.SymbolRate);
  // No range check, as with the FlexCop kind, but nothing the request
  // cannot even hold reaches the driver.
  if (!symbols || intermediate > std::numeric_limits<uint32_t>::max()) return;
  // The band must be chosen before the search starts: the front end does
  // not search again when tone or voltage change afterwards.
  (void)frontend_.SetTone(tuning.Tone != 0);
  (void)frontend_.SetVoltage(LowVoltagePolarisation(tuning.Polarisation) ? TLnbVoltage::V13 : TLnbVoltage::V18);
  system_ = TDeliverySystem::DvbS;
  intermediateKhz_ = static_cast<uint32_t>(intermediate);
  symbolsPerSecond_ = *symbols;
  if (!TuneFrontend()) return;
  Clock().Sleep(200ms);
  const std::optional<TFrontendStatus> status = frontend_.ReadStatus();
  if ((!status || !status->Lock) && info_.DvbS2) {
    system_ = TDeliverySystem::DvbS2;
    (void)TuneFrontend();
  }
}

void TDVBLinuxDvbThread::SendDiseqc(const std::string& bytesText) {
  if (!opened_) return;
  TFrontendActionSteps steps(frontend_);
  SendDiseqcBytes(bytesText, steps);
}

// --- signal -----------------------------------------------------------------------

bool TDVBLinuxDvbThread::GetStatus(TSignalStatus& status) {
  status = {};
  if (!opened_) return false;
  const TSignalReading reading = frontend_.ReadSignal();
  status.Strength = reading.Strength;
  status.Quality = reading.Quality;
  const std::optional<TFrontendStatus> frontend = frontend_.ReadStatus();
  if (!frontend) return false;
  status.Carrier = frontend->Carrier;
  status.Viterbi = frontend->Viterbi;
  status.Sync = frontend->Sync;
  status.Locked = frontend->Lock;
  if (status.Locked && reading.Snr) status.Snr = *reading.Snr;
  signalLocked_ = status.Locked != 0;
  return status.Locked != 0;
}

}  // namespace quelm
