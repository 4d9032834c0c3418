#include "sim/sky/sim_sky.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "sim/sky/sim_file.h"

namespace quelm::sim {
namespace {

// Ranges far wider than any real dish needs, narrow enough that no
// computation with them can overflow.
constexpr long long kMaxMHz = 30000;
constexpr long long kMaxSymbolRate = 100000;         // kS/s
constexpr long long kMaxBitRate = 1000000;           // kbit/s
constexpr double kMinSpeed = 0.01, kMaxSpeed = 100;  // degrees per second

class TLineFault {
 public:
  TLineFault(const std::string& source, int line) : source_(source), line_(line) {}
  [[noreturn]] void operator()(const std::string& what) const {
    throw std::runtime_error(source_ + " line " + std::to_string(line_) + ": " + what);
  }

 private:
  const std::string& source_;
  int line_;
};

long long Integer(const std::string& text, const TLineFault& fail, const char* what, long long min, long long max) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error == std::errc::invalid_argument || end != text.data() + text.size()) {
    fail(std::string("not a whole number for ") + what + ": " + text);
  }
  if (error == std::errc::result_out_of_range || value < min || value > max) {
    fail(std::string(what) + " must be " + std::to_string(min) + " to " + std::to_string(max) + ": " + text);
  }
  return value;
}

double Real(const std::string& text, const TLineFault& fail, const char* what, double min, double max) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (text.empty() || error == std::errc::invalid_argument || end != text.data() + text.size()) {
    fail(std::string("not a number for ") + what + ": " + text);
  }
  if (error == std::errc::result_out_of_range || !std::isfinite(value) || value < min || value > max) {
    std::ostringstream range;
    range << what << " must be " << min << " to " << max << ": " << text;
    fail(range.str());
  }
  return value;
}

// "19.2E", "0.8W" or a signed number of degrees.
double Orbit(std::string text, const TLineFault& fail) {
  double sign = 1;
  if (!text.empty() && (text.back() == 'E' || text.back() == 'e' || text.back() == 'W' || text.back() == 'w')) {
    if (text.back() == 'W' || text.back() == 'w') sign = -1;
    text.pop_back();
  }
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  return sign * Real(text, fail, "orbit", -180, 180);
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

// "satellite NAME... ORBIT [key=value...]": the name may have blanks, the
// orbit is the last plain word.
TSkySatellite ParseSatellite(const std::vector<std::string>& args, const TLineFault& fail) {
  std::size_t plain = 0;
  while (plain < args.size() && args[plain].find('=') == std::string::npos) ++plain;
  if (plain < 2) fail("expected satellite NAME ORBIT");
  TSkySatellite satellite;
  for (std::size_t i = 0; i + 1 < plain; ++i) satellite.Name += (i ? " " : "") + args[i];
  satellite.Orbit = Orbit(args[plain - 1], fail);
  for (std::size_t i = plain; i < args.size(); ++i) {
    std::string key, value;
    if (!KeyValue(args[i], key, value)) fail("expected name=value: " + args[i]);
    if (key == "switch") {
      satellite.SwitchInput = static_cast<int>(Integer(value, fail, "switch", 1, 4));
    } else if (key == "burst" && (value == "A" || value == "B")) {
      satellite.Burst = value[0];
    } else if (key == "position") {
      satellite.Position = static_cast<int>(Integer(value, fail, "position", 0, 255));
    } else if (key == "lo") {
      satellite.LocalOscillator = static_cast<int>(Integer(value, fail, "lo", 1, kMaxMHz));
    } else {
      fail("unknown satellite setting: " + args[i]);
    }
  }
  return satellite;
}

TSkyTransponder ParseTransponder(const std::vector<std::string>& args, const std::string& folder,
                                 const TLineFault& fail) {
  TSkyTransponder transponder;
  transponder.FrequencyMHz = static_cast<int>(Integer(args[0], fail, "frequency", 1, kMaxMHz));
  if (args[1].size() != 1 || std::string("HVLRhvlr").find(args[1][0]) == std::string::npos) {
    fail("polarisation must be H, V, L or R");
  }
  transponder.Polarisation = static_cast<char>(std::toupper(static_cast<unsigned char>(args[1][0])));
  transponder.SymbolRate = static_cast<int>(Integer(args[2], fail, "symbol rate", 1, kMaxSymbolRate));
  // "C:\x" is absolute on Windows, "/x" everywhere.
  const std::filesystem::path named(args[3]);
  transponder.TsFile = named.is_absolute() || named.has_root_directory() ? args[3] : folder + args[3];
  for (std::size_t i = 4; i < args.size(); ++i) {
    std::string key, value;
    if (!KeyValue(args[i], key, value)) fail("expected name=value: " + args[i]);
    if (key == "rate") {
      transponder.BitRate = Integer(value, fail, "rate", 1, kMaxBitRate) * 1000;
    } else if (key == "strength") {
      transponder.Strength = static_cast<int>(Integer(value, fail, "strength", 0, 100));
    } else if (key == "quality") {
      transponder.Quality = static_cast<int>(Integer(value, fail, "quality", 0, 100));
    } else if (key == "snr") {
      transponder.Snr = Real(value, fail, "snr", 0, 50);
    } else if (key == "system" && (value == "DVB-S" || value == "DVB-S2")) {
      transponder.DvbS2 = value == "DVB-S2";
    } else if (key == "inversion" && (value == "on" || value == "off")) {
      transponder.Inverted = value == "on";
    } else if (key == "modulation" && (value == "QPSK" || value == "8PSK")) {
      transponder.Qpsk = value == "QPSK";
    } else {
      fail("unknown transponder setting: " + args[i]);
    }
  }
  return transponder;
}

}  // namespace

TSimSky TSimSky::Load(const std::string& path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = ReadRegularFile(path, kMaxSkyFileBytes);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("cannot read the sky file ") + e.what());
  }
#ifdef _WIN32
  const std::size_t slash = path.find_last_of("/\\");
#else
  const std::size_t slash = path.find_last_of('/');
#endif
  TSimSky sky = Parse(std::string(bytes.begin(), bytes.end()),
                      slash == std::string::npos ? std::string() : path.substr(0, slash + 1), path);

  // One copy per file, however it is named.
  std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> streams;
  std::uintmax_t total = 0;
  for (TSkySatellite& satellite : sky.Satellites) {
    for (TSkyTransponder& transponder : satellite.Transponders) {
      const TLineFault fail(path, transponder.Line);
      std::error_code error;
      const std::string key = std::filesystem::weakly_canonical(transponder.TsFile, error).string();
      auto& stream = streams[error ? transponder.TsFile : key];
      if (!stream) {
        try {
          stream = std::make_shared<const std::vector<uint8_t>>(ReadRegularFile(transponder.TsFile, kMaxTsFileBytes));
        } catch (const std::exception& e) {
          fail(std::string("TS file ") + e.what());
        }
        if (stream->empty()) fail("TS file " + transponder.TsFile + ": empty");
        total += stream->size();
        if (total > kMaxTsBytesInAll) {
          fail("the TS files come to more than " + std::to_string(kMaxTsBytesInAll) + " bytes");
        }
      }
      transponder.Stream = stream;
    }
  }
  return sky;
}

TSimSky TSimSky::Parse(const std::string& text, const std::string& folder, const std::string& source) {
  TSimSky sky;
  int dishLine = 0;
  std::istringstream lines(text);
  std::string raw;
  for (int number = 1; std::getline(lines, raw); ++number) {
    const TLineFault fail(source, number);
    const std::size_t hash = raw.find('#');
    std::istringstream words(raw.substr(0, hash));
    std::string keyword;
    if (!(words >> keyword)) continue;
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word);

    if (keyword == "speed" && args.size() == 1) {
      sky.PositionerSpeed = Real(args[0], fail, "speed", kMinSpeed, kMaxSpeed);
    } else if (keyword == "dish" && args.size() == 1) {
      sky.InitialSlot = static_cast<int>(Integer(args[0], fail, "dish", 0, 255));
      dishLine = number;
    } else if (keyword == "satellite" && !args.empty()) {
      sky.Satellites.push_back(ParseSatellite(args, fail));
    } else if (keyword == "transponder" && args.size() >= 4) {
      if (sky.Satellites.empty()) fail("a transponder before any satellite");
      TSkyTransponder transponder = ParseTransponder(args, folder, fail);
      transponder.Line = number;
      sky.Satellites.back().Transponders.push_back(std::move(transponder));
    } else {
      fail("unknown or incomplete line: " + keyword);
    }
  }
  if (dishLine != 0 && !sky.SlotOrbit(sky.InitialSlot)) {
    const TLineFault fail(source, dishLine);
    fail("no satellite has position " + std::to_string(sky.InitialSlot));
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
