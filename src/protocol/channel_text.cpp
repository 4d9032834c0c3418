/*
 * Converts TChannel records to and from the colon-separated channel line, and builds the string
 * keys used to compare channels and transponders. TFieldReader consumes a line from left to right.
 * ReadTransponderFields reads the first four fields for the channel parser, the transponder parser
 * and the key builder alike. PID lists are written comma-separated up to the first zero slot, and
 * language lists up to the first blank or "---" entry; on reading, at most kListSlots - 1 values
 * are taken per list. ChannelKeyOfText builds from a line the key that ChannelKey gives for the
 * parsed channel, reading only the fields the key needs.
 */
#include "protocol/channel_text.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocol/numbers.h"

namespace quelm {

namespace {

// Reading stops after kListSlots - 1 values, so the last slot always keeps its cleared value and
// the writers find an end; any values past that are dropped.
constexpr std::size_t kReadableValues = kListSlots - 1;  // the last slot ends the list
// A language whose Text() equals either of these ends the list when it is written.
constexpr std::string_view kEmptyLanguage = "   ";
constexpr std::string_view kNoLanguage = "---";

// Walks a line field by field from the left.
class TFieldReader {
 public:
  explicit TFieldReader(std::string_view line) : rest_(line) {}

  // The text up to the next ':', which is consumed with it.
  std::optional<std::string_view> Field() {
    const std::size_t colon = rest_.find(':');
    // When no ':' is left, nothing is consumed and the field counts as missing, so a line that is
    // cut short fails to parse.
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view field = rest_.substr(0, colon);
    rest_.remove_prefix(colon + 1);
    return field;
  }

  // Like Field, but the end of the line also ends the field.
  std::string_view LastField() {
    const std::size_t colon = rest_.find(':');
    std::string_view field = rest_.substr(0, colon);
    // When no ':' remains, the whole rest is taken (substr with npos already reaches the end) and
    // rest_ becomes empty.
    rest_.remove_prefix(colon == std::string_view::npos ? rest_.size() : colon + 1);
    return field;
  }

  std::optional<int32_t> Number() {
    const auto field = Field();
    // Gives nothing when the field is missing or when ParseDecimal gives nothing for it.
    return field ? ParseDecimal(*field) : std::nullopt;
  }

  std::optional<char> FirstChar() {
    const auto field = Field();
    // Only the first character is kept, so "Horizontal" reads as 'H'; an empty field fails.
    if (!field || field->empty()) return std::nullopt;
    return field->front();
  }

  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

bool ParsePids(std::string_view field, TPidList& list) {
  // Clearing first leaves every slot past the parsed values at 0; an empty field gives an all-zero
  // list and succeeds.
  list.fill(0);
  if (field.empty()) return true;
  std::size_t count = 0;
  while (count < kReadableValues) {
    const std::size_t comma = field.find(',');
    const auto value = ParseDecimal(field.substr(0, comma));
    if (!value) return false;
    // The cast keeps the low 16 bits, so "256,257" fills slots 0 and 1 and leaves the rest 0.
    list[count++] = static_cast<uint16_t>(*value);
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
  return true;
}

void ParseLanguages(std::string_view field, TLanguageList& list) {
  // Nothing here can fail: each comma-separated piece goes to TLanguage::Of as it stands.
  list.fill(TLanguage{});
  if (field.empty()) return;
  std::size_t count = 0;
  while (count < kReadableValues) {
    const std::size_t comma = field.find(',');
    list[count++] = TLanguage::Of(field.substr(0, comma));
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
}

// The key needs only the first value of a list.
std::optional<uint16_t> FirstPid(std::optional<std::string_view> field) {
  if (!field) return std::nullopt;
  // An empty list field keys as PID 0, which matches what ParsePids stores for it in slot 0.
  if (field->empty()) return uint16_t{0};
  const auto value = ParseDecimal(field->substr(0, field->find(',')));
  if (!value) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

void AppendPids(std::string& out, const TPidList& list) {
  // Slot 0 is always written, even when it is 0, so an empty list comes out as "0"; later slots
  // stop at the first 0.
  out += std::to_string(list[0]);
  for (std::size_t i = 1; i < kListSlots && list[i] != 0; ++i) {
    out += ',';
    out += std::to_string(list[i]);
  }
}

void AppendLanguages(std::string& out, const TLanguageList& list) {
  const std::string first = list[0].Text();
  // An empty first language writes an empty field; "---" is written once and ends the list, so it
  // reads back as a single entry.
  if (first != kEmptyLanguage) out += first;
  if (first == kEmptyLanguage || first == kNoLanguage) return;
  for (std::size_t i = 1; i < kListSlots; ++i) {
    const std::string entry = list[i].Text();
    if (entry == kEmptyLanguage || entry == kNoLanguage) return;
    out += ',';
    out += entry;
  }
}

std::string_view TrimControls(std::string_view text) {
  // Every byte at or below space counts as blank, so spaces and C0 controls are trimmed from both
  // ends; the unsigned cast keeps bytes above 0x7F.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string MakeChannelKey(uint16_t satellite, int32_t frequency, char polarisation, int32_t symbolRate,
                           uint16_t programNumber, uint16_t pmtPid, uint16_t pcrPid, uint16_t videoPid,
                           uint16_t audioPid) {
  // For satellite 192, 11494 MHz, 'H' and 22000 kS/s the key begins "192,11494,H,22000," and the
  // programme and PID values follow.
  std::string key = fmt::format("{},{},", satellite, frequency);
  key += polarisation;
  key += fmt::format(",{},{},{},{},{},{}", symbolRate, programNumber, pmtPid, pcrPid, videoPid, audioPid);
  return key;
}

// Fields 1 to 4, shared by the channel and transponder parsers.
bool ReadTransponderFields(TFieldReader& reader, TTransponder& t, bool lastOnLine) {
  const auto satellite = reader.Number();
  if (!satellite) return false;
  t.Satellite = static_cast<uint16_t>(*satellite);
  const auto frequency = reader.Number();
  if (!frequency) return false;
  t.Frequency = *frequency;
  const auto polarisation = reader.FirstChar();
  if (!polarisation) return false;
  t.Polarisation = *polarisation;
  // A transponder line may end right after the symbol rate with no ':', so the end of the line
  // must also end that field there.
  const auto symbolRate = lastOnLine ? ParseDecimal(reader.LastField()) : reader.Number();
  if (!symbolRate) return false;
  t.SymbolRate = *symbolRate;
  return true;
}

}  // namespace

std::string ChannelToText(const TChannel& channel) {
  const TTransponder& t = channel.Transponder;
  std::string line = fmt::format("{}:{}:", t.Satellite, t.Frequency);
  line += t.Polarisation;
  line += fmt::format(":{}:{}:{}:{}:{}:", t.SymbolRate, channel.ProgramIndex, channel.ProgramNumber, channel.PmtPid,
                      channel.PcrPid);
  // The four PID lists come next, then the two language lists and the two CA lists, each closed by
  // ':'. That makes 16 fields before the name, in the order TextToChannel reads them.
  for (const TPidList* list : {&channel.VideoPids, &channel.AudioPids, &channel.TeletextPids, &channel.SubtitlePids}) {
    AppendPids(line, *list);
    line += ':';
  }
  AppendLanguages(line, channel.AudioLanguages);
  line += ':';
  AppendLanguages(line, channel.SubtitleLanguages);
  line += ':';
  AppendPids(line, channel.CaPids);
  line += ':';
  AppendPids(line, channel.CaSystemIds);
  line += ':';
  // The name goes last, trimmed and with no ':' after it, so it may itself contain ':'.
  line += TrimControls(channel.Name());
  return line;
}

bool TextToChannel(std::string_view line, TChannel& channel) {
  TFieldReader reader(line);
  // Each field is stored as soon as it parses, so a failure partway leaves the earlier fields
  // changed.
  if (!ReadTransponderFields(reader, channel.Transponder, false)) return false;

  const auto programIndex = reader.Number();
  if (!programIndex) return false;
  // Only the low 8 bits of the programme index are kept.
  channel.ProgramIndex = static_cast<uint8_t>(*programIndex);
  for (uint16_t* target : {&channel.ProgramNumber, &channel.PmtPid, &channel.PcrPid}) {
    const auto value = reader.Number();
    if (!value) return false;
    *target = static_cast<uint16_t>(*value);
  }

  for (TPidList* list : {&channel.VideoPids, &channel.AudioPids, &channel.TeletextPids, &channel.SubtitlePids}) {
    const auto field = reader.Field();
    if (!field || !ParsePids(*field, *list)) return false;
  }
  for (TLanguageList* list : {&channel.AudioLanguages, &channel.SubtitleLanguages}) {
    const auto field = reader.Field();
    if (!field) return false;
    ParseLanguages(*field, *list);
  }
  for (TPidList* list : {&channel.CaPids, &channel.CaSystemIds}) {
    const auto field = reader.Field();
    if (!field || !ParsePids(*field, *list)) return false;
  }

  // The name is everything after the sixteenth ':', colons included.
  channel.SetName(reader.Rest());
  return true;
}

bool TextToTransponder(std::string_view line, TTransponder& transponder) {
  TFieldReader reader(line);
  // Parsing into a copy leaves `transponder` unchanged when any field fails.
  TTransponder parsed = transponder;
  if (!ReadTransponderFields(reader, parsed, true)) return false;
  transponder = parsed;
  return true;
}

std::string ChannelKey(const TChannel& channel) {
  const TTransponder& t = channel.Transponder;
  return MakeChannelKey(t.Satellite, t.Frequency, t.Polarisation, t.SymbolRate, channel.ProgramNumber, channel.PmtPid,
                        channel.PcrPid, channel.VideoPids[0], channel.AudioPids[0]);
}

std::string ChannelKeyOfText(std::string_view line) {
  TFieldReader reader(line);
  TTransponder t;
  if (!ReadTransponderFields(reader, t, false)) return {};
  // Field rather than Number: the programme index is only skipped, so a non-numeric index still
  // lets the key build.
  if (!reader.Field()) return {};  // programme index, not part of the key
  uint16_t values[3] = {};
  for (uint16_t& value : values) {
    const auto number = reader.Number();
    if (!number) return {};
    value = static_cast<uint16_t>(*number);
  }
  // Only the first video and audio PIDs are read; FirstPid gives nothing for a missing field or a
  // bad first value, and the key is then empty.
  const auto video = FirstPid(reader.Field());
  if (!video) return {};
  const auto audio = FirstPid(reader.Field());
  if (!audio) return {};
  return MakeChannelKey(t.Satellite, t.Frequency, t.Polarisation, t.SymbolRate, values[0], values[1], values[2], *video,
                        *audio);
}

std::string TransponderKey(const TTransponder& transponder) {
  // An unset polarisation prints as '?', and the satellite is zero-padded to four digits: 11494,
  // 'V', 27500 on satellite 192 gives "11494V27500@0192".
  const char polarisation = transponder.Polarisation != 0 ? transponder.Polarisation : '?';
  return fmt::format("{}{}{}@{:04}", transponder.Frequency, polarisation, transponder.SymbolRate,
                     transponder.Satellite);
}

}  // namespace quelm
