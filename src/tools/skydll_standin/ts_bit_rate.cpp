#include "tools/skydll_standin/ts_bit_rate.h"

#include <optional>

namespace {

constexpr std::size_t kPacket = 188;
constexpr double kPcrHz = 27'000'000;

// The PCR of a packet, in 27 MHz ticks.
std::optional<uint64_t> PcrOf(const uint8_t* p) {
  const bool adaptation = (p[3] & 0x20) != 0;
  if (p[0] != 0x47 || !adaptation || p[4] < 7 || (p[5] & 0x10) == 0) return std::nullopt;
  const uint64_t base = static_cast<uint64_t>(p[6]) << 25 | static_cast<uint64_t>(p[7]) << 17 |
                        static_cast<uint64_t>(p[8]) << 9 | static_cast<uint64_t>(p[9]) << 1 | p[10] >> 7;
  const uint64_t extension = static_cast<uint64_t>(p[10] & 0x01) << 8 | p[11];
  return base * 300 + extension;
}

uint16_t PidOf(const uint8_t* p) { return static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]); }

}  // namespace

double TsBitRate(const std::vector<uint8_t>& packets) {
  std::optional<uint16_t> pcrPid;
  std::size_t firstIndex = 0, lastIndex = 0;
  uint64_t firstPcr = 0, lastPcr = 0;
  for (std::size_t i = 0; (i + 1) * kPacket <= packets.size(); ++i) {
    const uint8_t* p = packets.data() + i * kPacket;
    const auto pcr = PcrOf(p);
    if (!pcr || (pcrPid && PidOf(p) != *pcrPid)) continue;
    if (!pcrPid) {
      pcrPid = PidOf(p);
      firstIndex = i;
      firstPcr = *pcr;
    }
    lastIndex = i;
    lastPcr = *pcr;
  }
  if (!pcrPid || lastPcr <= firstPcr) return kDefaultTsBitRate;
  return static_cast<double>(lastIndex - firstIndex) * kPacket * 8 / (static_cast<double>(lastPcr - firstPcr) / kPcrHz);
}
