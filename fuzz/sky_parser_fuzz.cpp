// Feeds arbitrary text to the sky file parser. A refused file is a
// std::runtime_error that names its line; any other exception, a crash or
// undefined behaviour is a finding, and so is an accepted sky that breaks
// what the simulated devices rely on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "sim/sky/sim_sky.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const quelm::sim::TSimSky sky = quelm::sim::TSimSky::Parse(text, "/sky/", "fuzz.cfg");
    for (const auto& satellite : sky.Satellites) {
      for (const auto& transponder : satellite.Transponders) {
        if (transponder.FrequencyMHz <= 0 || transponder.SymbolRate <= 0 || transponder.BitRate < 0) std::abort();
      }
    }
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).find("fuzz.cfg line ") != 0) std::abort();
  }
  return 0;
}
