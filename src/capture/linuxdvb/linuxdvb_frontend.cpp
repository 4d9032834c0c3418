#include "capture/linuxdvb/linuxdvb_frontend.h"

#include <linux/dvb/frontend.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace quelm {

namespace {

// Where the percentages of the record start and end: a satellite tuner's
// input level lies between these, and a carrier-to-noise ratio of 15 dB is
// as good as reception gets.
constexpr double kWeakestDbm = -90.0;
constexpr double kStrongestDbm = -20.0;
constexpr double kBestCnrDb = 15.0;
constexpr double kRelativeFull = 65535.0;

int32_t Percent(double value) { return static_cast<int32_t>(std::clamp(value, 0.0, 100.0)); }

dtv_property Property(uint32_t command, uint32_t value = 0) {
  dtv_property property;
  std::memset(&property, 0, sizeof property);
  property.cmd = command;
  property.u.data = value;
  return property;
}

bool Available(const dtv_property& property) {
  return property.u.st.len > 0 && property.u.st.stat[0].scale != FE_SCALE_NOT_AVAILABLE;
}

}  // namespace

int32_t StrengthPercentOfDbm(double dbm) {
  return Percent((dbm - kWeakestDbm) * 100.0 / (kStrongestDbm - kWeakestDbm));
}

int32_t QualityPercentOfDb(double db) { return Percent(db * 100.0 / kBestCnrDb); }

int32_t PercentOfRelative(uint64_t relative) { return Percent(static_cast<double>(relative) * 100.0 / kRelativeFull); }

int TLinuxDvbFrontend::Open(const std::string& path) {
  Close();
  const int fd = files_.Open(path, true, true);
  if (fd < 0) return fd;
  fd_.store(fd);
  return 0;
}

void TLinuxDvbFrontend::Close() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) files_.Close(fd);
}

int TLinuxDvbFrontend::ControlValue(unsigned long request, unsigned long value) {
  return Control(request, reinterpret_cast<void*>(value));
}

std::optional<TFrontendInfo> TLinuxDvbFrontend::ReadInfo() {
  dvb_frontend_info raw;
  std::memset(&raw, 0, sizeof raw);
  if (Control(FE_GET_INFO, &raw) < 0) return std::nullopt;
  TFrontendInfo info;
  info.Name.assign(raw.name, strnlen(raw.name, sizeof raw.name));
  info.SymbolRateMin = raw.symbol_rate_min;
  info.SymbolRateMax = raw.symbol_rate_max;
  info.DetectsModulation = (raw.caps & FE_CAN_QAM_AUTO) != 0;

  dtv_property systems = Property(DTV_ENUM_DELSYS);
  dtv_properties request{1, &systems};
  if (Control(FE_GET_PROPERTY, &request) >= 0) {
    const auto* begin = systems.u.buffer.data;
    const auto* end = begin + std::min<uint32_t>(systems.u.buffer.len, sizeof systems.u.buffer.data);
    info.DvbS2 = std::find(begin, end, SYS_DVBS2) != end;
    info.Satellite = info.DvbS2 || std::find(begin, end, SYS_DVBS) != end;
  } else {
    // Front ends older than the property API say it with their type.
    info.Satellite = raw.type == FE_QPSK;
    info.DvbS2 = info.Satellite && (raw.caps & FE_CAN_2G_MODULATION) != 0;
  }
  return info;
}

bool TLinuxDvbFrontend::SetTone(bool on) { return ControlValue(FE_SET_TONE, on ? SEC_TONE_ON : SEC_TONE_OFF) >= 0; }

bool TLinuxDvbFrontend::SetVoltage(TLnbVoltage voltage) {
  const fe_sec_voltage value = voltage == TLnbVoltage::V13   ? SEC_VOLTAGE_13
                               : voltage == TLnbVoltage::V18 ? SEC_VOLTAGE_18
                                                             : SEC_VOLTAGE_OFF;
  return ControlValue(FE_SET_VOLTAGE, value) >= 0;
}

bool TLinuxDvbFrontend::SendBurst(bool burstB) {
  return ControlValue(FE_DISEQC_SEND_BURST, burstB ? SEC_MINI_B : SEC_MINI_A) >= 0;
}

bool TLinuxDvbFrontend::SendMasterCommand(std::span<const uint8_t> bytes) {
  dvb_diseqc_master_cmd command;
  std::memset(&command, 0, sizeof command);
  if (bytes.empty() || bytes.size() > sizeof command.msg) return false;
  std::copy(bytes.begin(), bytes.end(), command.msg);
  command.msg_len = static_cast<uint8_t>(bytes.size());
  return Control(FE_DISEQC_SEND_MASTER_CMD, &command) >= 0;
}

bool TLinuxDvbFrontend::Tune(TDeliverySystem system, TModulation modulation, uint32_t intermediateKhz,
                             uint32_t symbolsPerSecond) {
  const bool s2 = system == TDeliverySystem::DvbS2;
  // A DVB-S2 frame header names its own modulation, but some drivers search
  // only for the one they are given.
  const uint32_t modulationValue = modulation == TModulation::Auto   ? QAM_AUTO
                                   : modulation == TModulation::Psk8 ? PSK_8
                                                                     : QPSK;
  dtv_property properties[] = {
      Property(DTV_CLEAR),
      Property(DTV_DELIVERY_SYSTEM, s2 ? SYS_DVBS2 : SYS_DVBS),
      Property(DTV_FREQUENCY, intermediateKhz),
      Property(DTV_SYMBOL_RATE, symbolsPerSecond),
      Property(DTV_INNER_FEC, FEC_AUTO),
      Property(DTV_INVERSION, INVERSION_AUTO),
      Property(DTV_MODULATION, modulationValue),
      Property(DTV_ROLLOFF, s2 ? ROLLOFF_AUTO : ROLLOFF_35),
      Property(DTV_PILOT, PILOT_AUTO),
      Property(DTV_TUNE),
  };
  dtv_properties request{static_cast<uint32_t>(std::size(properties)), properties};
  return Control(FE_SET_PROPERTY, &request) >= 0;
}

std::optional<TFrontendStatus> TLinuxDvbFrontend::ReadStatus() {
  fe_status_t bits{};
  if (Control(FE_READ_STATUS, &bits) < 0) return std::nullopt;
  TFrontendStatus status;
  status.Carrier = (bits & FE_HAS_CARRIER) != 0;
  status.Viterbi = (bits & FE_HAS_VITERBI) != 0;
  status.Sync = (bits & FE_HAS_SYNC) != 0;
  status.Lock = (bits & FE_HAS_LOCK) != 0;
  return status;
}

TSignalReading TLinuxDvbFrontend::ReadSignal() {
  TSignalReading reading;
  dtv_property stats[] = {Property(DTV_STAT_SIGNAL_STRENGTH), Property(DTV_STAT_CNR)};
  dtv_properties request{2, stats};
  const bool statsRead = Control(FE_GET_PROPERTY, &request) >= 0;
  const dtv_property& strength = stats[0];
  const dtv_property& cnr = stats[1];

  if (statsRead && Available(strength)) {
    const dtv_stats& stat = strength.u.st.stat[0];
    reading.Strength =
        stat.scale == FE_SCALE_DECIBEL ? StrengthPercentOfDbm(stat.svalue / 1000.0) : PercentOfRelative(stat.uvalue);
  } else if (uint16_t value = 0; Control(FE_READ_SIGNAL_STRENGTH, &value) >= 0) {
    reading.Strength = PercentOfRelative(value);
  }

  if (statsRead && Available(cnr)) {
    const dtv_stats& stat = cnr.u.st.stat[0];
    if (stat.scale == FE_SCALE_DECIBEL) {
      reading.Snr = stat.svalue / 1000.0;
      reading.Quality = QualityPercentOfDb(*reading.Snr);
    } else {
      reading.Quality = PercentOfRelative(stat.uvalue);
    }
  } else if (uint16_t value = 0; Control(FE_READ_SNR, &value) >= 0) {
    // Drivers scale this older reading as they like; only its share of the
    // full range means something everywhere.
    reading.Quality = PercentOfRelative(value);
  }
  return reading;
}

}  // namespace quelm
