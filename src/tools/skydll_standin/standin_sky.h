#pragma once

#include <cstdint>
#include <string>

// What the tuner record asks the dish for.
struct TStandInTuning {
  uint32_t FrequencyKHz = 0;  // as broadcast
  uint32_t LoKHz = 0;
  uint32_t SymbolRate = 0;  // kS/s
  uint32_t Voltage = 0;     // 1: 13 V, 0: 18 V
  uint32_t Tone = 0;        // 1: 22 kHz on
};

// The TS file of the transponder of the sky that these settings receive;
// empty when none does. The library never sees DiSEqC (that goes to the
// network adapter), so the dish is wherever the sky file puts it first.
std::string FindSkyTransponder(const std::string& skyFile, const TStandInTuning& tuning);
