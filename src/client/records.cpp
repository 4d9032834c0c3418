/*
 * Decodes server payloads into values for display. These are fixed-size transponder and signal
 * records, an EMM list led by a count byte, satellite names and channel lines converted to UTF-8,
 * and orbital positions, turned between text and tenths of a degree. The list parsers stop at the
 * last whole record rather than failing on short input; ParseSignalReport instead demands an exact
 * size. Positions below 1800 are east and those from 1800 to 3599 are west, counted back from
 * 3600, and PositionLabel writes text that ParsePosition reads back to the same value.
 */
#include "client/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>

#include <cctype>
#include "platform/ansi_text.h"
#include "protocol/byte_order.h"

namespace quelm::client {

std::vector<TSatelliteEntry> ParseSatelliteList(const std::vector<uint8_t>& payload) {
  std::vector<TSatelliteEntry> list = ReadSatelliteList(payload);
  for (TSatelliteEntry& satellite : list) satellite.Name = platform::AnsiToUtf8(satellite.Name);
  return list;
}

std::vector<TTransponder> ParseTransponderList(const std::vector<uint8_t>& payload) {
  std::vector<TTransponder> list;
  // Records lie back to back at WireSize steps; a trailing partial record is ignored, so two and a
  // half records' worth of bytes yield two.
  for (std::size_t at = 0; at + TTransponder::WireSize <= payload.size(); at += TTransponder::WireSize)
    list.push_back(TTransponder::Read(
        std::span<const uint8_t, TTransponder::WireSize>(payload.data() + at, TTransponder::WireSize)));
  return list;
}

std::optional<TSignalReport> ParseSignalReport(const std::vector<uint8_t>& payload) {
  // A transponder record followed by a status record; any other length is refused rather than
  // partly read.
  if (payload.size() != TTransponder::WireSize + TSignalStatus::WireSize) return std::nullopt;
  TSignalReport report;
  report.Transponder =
      TTransponder::Read(std::span<const uint8_t, TTransponder::WireSize>(payload.data(), TTransponder::WireSize));
  report.Status = TSignalStatus::Read(std::span<const uint8_t, TSignalStatus::WireSize>(
      payload.data() + TTransponder::WireSize, TSignalStatus::WireSize));
  return report;
}

std::string SignalText(const TSignalReport& report) {
  const TSignalStatus& s = report.Status;
  const TTransponder& t = report.Transponder;
  // A frequency of 0 means not tuned; a zero polarisation is shown as '?'.
  std::string where = t.Frequency == 0 ? std::string("not tuned")
                                       : fmt::format("{} {} {} {}", PositionLabel(t.Satellite), t.Frequency,
                                                     t.Polarisation == 0 ? '?' : t.Polarisation, t.SymbolRate);
  return fmt::format("{}, quality {}%, strength {}%, SNR {:.1f} dB, {}", s.Locked ? "locked" : "no lock", s.Quality,
                     s.Strength, s.Snr, where);
}

std::vector<TEmmEntry> ParseEmmList(const std::vector<uint8_t>& payload) {
  std::vector<TEmmEntry> list;
  if (payload.empty()) return list;
  // The first byte is the entry count, capped at kSlots. Each entry is four bytes, a PID then a CA
  // system id, both little-endian. Example: count 3 in a 9-byte payload gives two entries, bytes
  // 1–4 and 5–8.
  const std::size_t count = std::min<std::size_t>(payload[0], TEmmList::kSlots);
  for (std::size_t i = 0; i < count && 1 + 4 * i + 4 <= payload.size(); ++i) {
    const uint8_t* e = payload.data() + 1 + 4 * i;
    list.push_back({GetLe16(e), GetLe16(e + 2)});
  }
  return list;
}

std::optional<uint16_t> ParsePosition(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
  // Without an E or W suffix, the text must be at most four digits in tenths and below 3600: "192"
  // gives 192, and "3600" is refused.
  if (last != 'E' && last != 'W') {
    uint64_t tenths = 0;
    if (text.size() > 4 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    for (char c : text) tenths = tenths * 10 + static_cast<uint64_t>(c - '0');
    if (tenths >= 3600) return std::nullopt;
    return static_cast<uint16_t>(tenths);
  }
  std::string number(text.substr(0, text.size() - 1));
  std::replace(number.begin(), number.end(), ',', '.');
  const std::size_t point = number.find('.');
  // The number before the suffix may have at most six characters, one decimal point (a comma is
  // accepted) and one digit after it; a lone point is refused.
  if (number.empty() || number.size() > 6 || number.find('.', point + 1) != std::string::npos ||
      !std::all_of(number.begin(), number.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) ||
      (point != std::string::npos && number.size() - point > 2) || number == ".")
    return std::nullopt;
  // East must be below 1800 tenths, while west may reach 1800. West is stored as 3600 minus
  // tenths, except that 0 stays 0. Example: "5W" is 50 tenths, stored as 3550.
  const long tenths = std::lround(std::stod(number) * 10);
  if (tenths > 1800 || (last == 'E' && tenths >= 1800)) return std::nullopt;
  if (last == 'E' || tenths == 0) return static_cast<uint16_t>(tenths);
  return static_cast<uint16_t>(3600 - tenths);
}

std::string PositionLabel(uint16_t position) {
  // 3600 and above give empty text. Whole degrees drop the decimal: 3550 gives "5W", and 192 gives
  // "19.2E".
  if (position >= 3600) return "";
  const int tenths = position < 1800 ? position : 3600 - position;
  const std::string number =
      tenths % 10 == 0 ? std::to_string(tenths / 10) : fmt::format("{}.{}", tenths / 10, tenths % 10);
  return number + (position < 1800 ? "E" : "W");
}

// A text ending in LF gives no empty last line, but empty lines in between are kept. Only one CR
// before each LF is dropped.
std::vector<std::string> SplitTextList(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The line is moved into the row last, because TextToChannel reads it first.
std::vector<TChannelRow> ParseChannelLines(std::string_view text) {
  std::vector<TChannelRow> rows;
  for (std::string& line : SplitTextList(text)) {
    TChannelRow row;
    if (!TextToChannel(line, row.Record)) continue;
    row.Key = ChannelKey(row.Record);
    row.Name = platform::AnsiToUtf8(row.Record.Name());
    row.Line = std::move(line);
    rows.push_back(std::move(row));
  }
  return rows;
}

// A 0 entry ends the list; any values after it are ignored.
std::vector<uint16_t> ListValues(const TPidList& list) {
  std::vector<uint16_t> values;
  for (uint16_t value : list) {
    if (value == 0) break;
    values.push_back(value);
  }
  return values;
}

// Takes at most `count` entries and never reads past the array; an entry of three spaces counts as
// blank.
std::vector<std::string> LanguageValues(const TLanguageList& languages, std::size_t count) {
  std::vector<std::string> values;
  for (std::size_t i = 0; i < count && i < languages.size(); ++i) {
    std::string code = languages[i].Text();
    if (code == "   ") code.clear();
    values.push_back(platform::AnsiToUtf8(code));
  }
  return values;
}

// A channel counts as scrambled when its first CA PID is non-zero.
bool IsScrambled(const TChannel& channel) { return channel.CaPids[0] != 0; }

}  // namespace quelm::client
