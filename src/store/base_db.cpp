#include "store/base_db.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/text_case.h"
#include "protocol/numbers.h"
#include "store/hashutils.h"

namespace quelm {
namespace {

constexpr std::size_t kMaxActions = 255;
constexpr int kPositionLimit = 3600;
constexpr int kDefaultDirectivePosition = 555;

bool IsPolarisation(char c) { return std::string_view("HLRVhlrv").find(c) != std::string_view::npos; }

// Next token of a band line: leading blanks skipped, cut at the next blank.
std::string_view NextToken(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  auto end = rest.find(' ');
  std::string_view token = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return token;
}

struct BandLine {
  uint16_t position;
  TBand band;
};

std::optional<BandLine> ParseBandLine(std::string_view line) {
  auto position = ParseDecimal(NextToken(line));
  auto switchFrequency = ParseDecimal(NextToken(line));
  auto polarisation = NextToken(line);
  auto localOscillator = ParseDecimal(NextToken(line));
  if (!position || !switchFrequency || !localOscillator) return std::nullopt;
  if (polarisation.size() != 1 || !IsPolarisation(polarisation[0])) return std::nullopt;
  // Negative positions would wrap into the 16-bit field.
  if (*position < 0 || *position >= kPositionLimit) return std::nullopt;
  std::string actions(TrimControls(line));
  if (actions.size() > kMaxActions) actions.resize(kMaxActions);
  return BandLine{static_cast<uint16_t>(*position),
                  TBand{*switchFrequency, polarisation[0], *localOscillator, std::move(actions)}};
}

struct Template {
  std::string_view body;
  char tone;
};

const std::vector<Template>* TemplatesOfKind(std::string_view kind) {
  static const std::vector<Template> kl = {
      {" 11700 V 9750 v ", 't'}, {" 11700 H 9750 V ", 't'}, {" 99999 V 10600 v ", 'T'}, {" 99999 H 10600 V ", 'T'}};
  static const std::vector<Template> kc = {{" 99999 R 10750 v ", 't'}, {" 99999 L 10750 V ", 't'}};
  static const std::vector<Template> cl = {{" 4700 V 5150 v ", 't'}, {" 4700 H 5150 V ", 't'}};
  static const std::vector<Template> cc = {{" 4700 R 5150 v ", 't'}, {" 4700 L 5150 V ", 't'}};
  if (kind == "kl") return &kl;
  if (kind == "kc") return &kc;
  if (kind == "cl") return &cl;
  if (kind == "cc") return &cc;
  return nullptr;
}

}  // namespace

TBaseDB::TBaseDB() : satellites_(std::make_shared<const TSatellites>()), channels_(std::make_shared<const TLines>()) {}

TBaseDB::~TBaseDB() = default;

std::shared_ptr<const TSatellites> TBaseDB::Satellites() const {
  std::lock_guard lock(viewMutex_);
  return satellites_;
}

std::shared_ptr<const TLines> TBaseDB::Channels() const {
  std::lock_guard lock(viewMutex_);
  return channels_;
}

void TBaseDB::SetSatellites(TSatellites satellites) {
  auto fresh = std::make_shared<const TSatellites>(std::move(satellites));
  std::lock_guard lock(viewMutex_);
  satellites_ = std::move(fresh);
}

void TBaseDB::SetChannels(TLines channels) {
  auto fresh = std::make_shared<const TLines>(std::move(channels));
  std::lock_guard lock(viewMutex_);
  channels_ = std::move(fresh);
}

TLines ExpandSatelliteDirective(std::string_view directive) {
  auto comma = directive.find(',');
  if (comma == std::string_view::npos) return {};
  int position = ParseDecimal(directive.substr(0, comma)).value_or(kDefaultDirectivePosition);
  if (position >= kPositionLimit) return {};
  std::string_view rest = directive.substr(comma + 1);

  std::string kind;
  std::string_view switchText;
  bool hasSwitch = false;
  if (auto next = rest.find(','); next != std::string_view::npos) {
    kind = LowerText(rest.substr(0, next));
    switchText = rest.substr(next + 1);
    hasSwitch = true;
  } else {
    kind = std::string(rest);  // without a switch the kind must be written in lower case
  }
  const auto* templates = TemplatesOfKind(kind);
  if (templates == nullptr) return {};

  std::string diseqc;
  if (hasSwitch && !switchText.empty()) {
    char letter = UpperChar(switchText.front());
    if (letter != 'P' && letter != 'S') return {};
    int number = ParseDecimal(switchText.substr(1)).value_or(255) & 0xFF;
    if (letter == 'P') {
      diseqc = fmt::format("[E0 31 6B {:02X}] ", number);
    } else if (number <= 3) {
      diseqc = fmt::format("[E0 10 38 {:02X}] ", 240 + 4 * number);
    } else if (number == 4) {
      // Input 5 does not exist on a committed switch (the byte would overflow).
      return {};
    }
  }

  TLines lines;
  for (const auto& t : *templates) {
    lines.push_back(fmt::format("{}{}{}{}", position, t.body, diseqc, t.tone));
  }
  return lines;
}

bool TBaseDB::ParseSatellites(const std::string& cardId, TLines& lines) {
  auto guard = Lock();
  TSatellites satellites;
  std::string currentCard;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view trimmed = TrimControls(lines[i]);
    if (trimmed.starts_with(";!")) {
      TLines expanded = ExpandSatelliteDirective(trimmed.substr(2));
      if (!expanded.empty()) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), expanded.begin(), expanded.end());
      }
    }
    std::string_view line = lines[i];
    if (auto semicolon = line.find(';'); semicolon != std::string_view::npos) {
      line = TrimControls(line.substr(0, semicolon));
    }
    if (line.size() == 14 && line.front() == '[' && line.back() == ']') {
      currentCard = std::string(line.substr(1, 12));
    }
    if (line.empty() || !SameText(currentCard, cardId)) continue;
    auto band = ParseBandLine(line);
    if (!band) continue;
    auto it = std::find_if(satellites.begin(), satellites.end(),
                           [&](const TSatellite& s) { return s.Position == band->position; });
    if (it == satellites.end()) {
      satellites.push_back(TSatellite{band->position, {}});
      it = satellites.end() - 1;
    }
    it->Bands.push_back(std::move(band->band));
  }
  SetSatellites(std::move(satellites));
  return true;
}

bool TBaseDB::FindBand(uint16_t position, int32_t frequency, char polarisation, int32_t& localOscillator,
                       std::string& actions) const {
  auto satellites = Satellites();
  auto satellite =
      std::find_if(satellites->begin(), satellites->end(), [&](const TSatellite& s) { return s.Position == position; });
  if (satellite != satellites->end()) {
    for (const auto& band : satellite->Bands) {
      if (band.SwitchFrequency >= frequency && UpperChar(band.Polarisation) == UpperChar(polarisation)) {
        localOscillator = band.LocalOscillator;
        actions = band.Actions;
        return true;
      }
    }
  }
  actions.clear();
  return false;
}

namespace {

// The key of a line that parses as a whole channel; empty otherwise.
std::string KeyOfChannelLine(const std::string& line) {
  TChannel channel;
  return TextToChannel(line, channel) ? ChannelKey(channel) : std::string();
}

}  // namespace

std::size_t TBaseDB::FindStoredChannel(const TLines& channels, const std::string& line) const {
  TChannel fresh;
  TTransponder transponder;
  if (!TextToChannel(line, fresh) || !TextToTransponder(line, transponder)) return channels.size();
  const std::string key = ChannelKey(fresh);
  for (std::size_t i = 0; i < channels.size(); ++i) {
    TTransponder t;
    if (TextToTransponder(channels[i], t) && t.Satellite == transponder.Satellite &&
        t.Frequency == transponder.Frequency && t.Polarisation == transponder.Polarisation &&
        t.SymbolRate == transponder.SymbolRate && KeyOfChannelLine(channels[i]) == key) {
      return i;
    }
  }
  return channels.size();
}

void TBaseDB::SplitChannelLists(TLines& stored, TLines& scanned) {
  std::vector<std::string> storedKeys;
  storedKeys.reserve(stored.size());
  for (const auto& line : stored) storedKeys.push_back(KeyOfChannelLine(line));

  std::vector<std::string> setAsideKeys;
  for (std::size_t i = 0; i < scanned.size();) {
    std::string key = KeyOfChannelLine(scanned[i]);
    bool removed = false;
    for (std::size_t j = 0; !key.empty() && j < stored.size();) {
      if (storedKeys[j] == key) {
        setAsideKeys.push_back(storedKeys[j]);
        stored.erase(stored.begin() + static_cast<std::ptrdiff_t>(j));
        storedKeys.erase(storedKeys.begin() + static_cast<std::ptrdiff_t>(j));
        removed = true;
      } else {
        ++j;
      }
    }
    if (removed) {
      scanned.erase(scanned.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  // Drop the other scanned copies of channels that were found again.
  for (const auto& key : setAsideKeys) {
    std::erase_if(scanned, [&](const std::string& line) { return KeyOfChannelLine(line) == key; });
  }
}

}  // namespace quelm
