#include "sim/sky/sim_sky.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quelm::sim {
namespace {

[[noreturn]] void Fail(int line, const std::string& what) {
  throw std::runtime_error("sky file line " + std::to_string(line) + ": " + what);
}

long long Integer(const std::string& text, int line, const char* what) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') Fail(line, std::string("not a whole number for ") + what + ": " + text);
  return value;
}

double Real(const std::string& text, int line, const char* what) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0') Fail(line, std::string("not a number for ") + what + ": " + text);
  return value;
}

// "19.2E", "0.8W" or a signed number of degrees.
double Orbit(std::string text, int line) {
  double sign = 1;
  if (!text.empty() && (text.back() == 'E' || text.back() == 'e' || text.back() == 'W' || text.back() == 'w')) {
    if (text.back() == 'W' || text.back() == 'w') sign = -1;
    text.pop_back();
  }
  return sign * Real(text, line, "orbit");
}

// Splits "name=value"; false for a plain word.
bool KeyValue(const std::string& word, std::string& key, std::string& value) {
  const std::size_t equals = word.find('=');
  if (equals == std::string::npos) return false;
  key = word.substr(0, equals);
  value = word.substr(equals + 1);
  return true;
}

bool PolarisationMatches(char polarisation, bool volt18) {
  const bool horizontal = polarisation == 'H' || polarisation == 'L';
  return horizontal == volt18;
}

}  // namespace

TSimSky TSimSky::Load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read the sky file " + path);
  std::ostringstream text;
  text << file.rdbuf();
  const std::size_t slash = path.find_last_of('/');
  return Parse(text.str(), slash == std::string::npos ? std::string() : path.substr(0, slash + 1));
}

TSimSky TSimSky::Parse(const std::string& text, const std::string& folder) {
  TSimSky sky;
  std::istringstream lines(text);
  std::string raw;
  for (int number = 1; std::getline(lines, raw); ++number) {
    const std::size_t hash = raw.find('#');
    std::istringstream words(raw.substr(0, hash));
    std::string keyword;
    if (!(words >> keyword)) continue;
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word);

    if (keyword == "speed" && args.size() == 1) {
      sky.PositionerSpeed = Real(args[0], number, "speed");
      if (!(sky.PositionerSpeed > 0)) Fail(number, "the speed must be above 0");
    } else if (keyword == "dish" && args.size() == 1) {
      sky.InitialSlot = static_cast<int>(Integer(args[0], number, "dish"));
    } else if (keyword == "satellite" && args.size() >= 2) {
      TSkySatellite satellite;
      satellite.Name = args[0];
      satellite.Orbit = Orbit(args[1], number);
      for (std::size_t i = 2; i < args.size(); ++i) {
        std::string key, value;
        if (!KeyValue(args[i], key, value)) Fail(number, "expected name=value: " + args[i]);
        if (key == "switch") {
          satellite.SwitchInput = static_cast<int>(Integer(value, number, "switch"));
          if (satellite.SwitchInput < 1 || satellite.SwitchInput > 4) Fail(number, "switch inputs are 1 to 4");
        } else if (key == "burst" && (value == "A" || value == "B")) {
          satellite.Burst = value[0];
        } else if (key == "position") {
          satellite.Position = static_cast<int>(Integer(value, number, "position"));
          if (satellite.Position < 0 || satellite.Position > 255) Fail(number, "positions are 0 to 255");
        } else if (key == "lo") {
          satellite.LocalOscillator = static_cast<int>(Integer(value, number, "lo"));
        } else {
          Fail(number, "unknown satellite setting: " + args[i]);
        }
      }
      sky.Satellites.push_back(std::move(satellite));
    } else if (keyword == "transponder" && args.size() >= 4) {
      if (sky.Satellites.empty()) Fail(number, "a transponder before any satellite");
      TSkyTransponder transponder;
      transponder.FrequencyMHz = static_cast<int>(Integer(args[0], number, "frequency"));
      if (args[1].size() != 1 || std::string("HVLRhvlr").find(args[1][0]) == std::string::npos) {
        Fail(number, "polarisation must be H, V, L or R");
      }
      transponder.Polarisation = static_cast<char>(std::toupper(static_cast<unsigned char>(args[1][0])));
      transponder.SymbolRate = static_cast<int>(Integer(args[2], number, "symbol rate"));
      transponder.TsFile = args[3].front() == '/' ? args[3] : folder + args[3];
      for (std::size_t i = 4; i < args.size(); ++i) {
        std::string key, value;
        if (!KeyValue(args[i], key, value)) Fail(number, "expected name=value: " + args[i]);
        if (key == "rate") {
          transponder.BitRate = Integer(value, number, "rate") * 1000;
        } else if (key == "strength") {
          transponder.Strength = static_cast<int>(Integer(value, number, "strength"));
        } else if (key == "quality") {
          transponder.Quality = static_cast<int>(Integer(value, number, "quality"));
        } else if (key == "snr") {
          transponder.Snr = Real(value, number, "snr");
        } else if (key == "system" && (value == "DVB-S" || value == "DVB-S2")) {
          transponder.DvbS2 = value == "DVB-S2";
        } else if (key == "modulation" && (value == "QPSK" || value == "8PSK")) {
          transponder.Qpsk = value == "QPSK";
        } else {
          Fail(number, "unknown transponder setting: " + args[i]);
        }
      }
      sky.Satellites.back().Transponders.push_back(std::move(transponder));
    } else {
      Fail(number, "unknown or incomplete line: " + keyword);
    }
  }
  if (sky.InitialSlot < 0) {
    for (const TSkySatellite& satellite : sky.Satellites) {
      if (satellite.Position >= 0) {
        sky.InitialSlot = satellite.Position;
        break;
      }
    }
  }
  return sky;
}

std::optional<TSkyMatch> TSimSky::Receive(const TDishView& dish, int64_t tunerKHz, int64_t symbolRate) const {
  if (!dish.Powered) return std::nullopt;
  for (const TSkySatellite& satellite : Satellites) {
    if (satellite.SwitchInput != 0 && satellite.SwitchInput != dish.SwitchInput) continue;
    if (satellite.Burst != 0 && satellite.Burst != dish.Burst) continue;
    if (satellite.Position >= 0 && satellite.Position != dish.Position) continue;
    const int lo = satellite.LocalOscillator != 0 ? satellite.LocalOscillator
                   : dish.Tone                    ? kUniversalHighLo
                                                  : kUniversalLowLo;
    for (const TSkyTransponder& transponder : satellite.Transponders) {
      if (!PolarisationMatches(transponder.Polarisation, dish.Volt18)) continue;
      const int64_t ifKHz = std::abs(int64_t{transponder.FrequencyMHz} - lo) * 1000;
      if (ifKHz < kTunerMinMHz * 1000 || ifKHz > kTunerMaxMHz * 1000) continue;
      if (std::abs(tunerKHz - ifKHz) > kTunerToleranceKHz) continue;
      const int64_t wanted = int64_t{transponder.SymbolRate} * 1000;
      if (std::abs(symbolRate - wanted) * 1000 > wanted * kSymbolRateTolerancePermille) continue;
      return TSkyMatch{&satellite, &transponder};
    }
  }
  return std::nullopt;
}

std::optional<double> TSimSky::SlotOrbit(int slot) const {
  for (const TSkySatellite& satellite : Satellites) {
    if (satellite.Position == slot) return satellite.Orbit;
  }
  return std::nullopt;
}

}  // namespace quelm::sim
