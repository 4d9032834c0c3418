#pragma once

// The server's binary replies and channel lines, decoded for display.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/card_records.h"
#include "protocol/channel_text.h"
#include "protocol/lists.h"
#include "protocol/records.h"

namespace quelm::client {

// Entries of server message 12 with their names in UTF-8.
std::vector<TSatelliteEntry> ParseSatelliteList(const std::vector<uint8_t>& payload);
// Records of server message 25.
std::vector<TTransponder> ParseTransponderList(const std::vector<uint8_t>& payload);

struct TSignalReport {
  TTransponder Transponder;
  TSignalStatus Status;
};
std::optional<TSignalReport> ParseSignalReport(const std::vector<uint8_t>& payload);
// "locked, quality 75%, strength 85%, SNR 1.1 dB, 19.2E 11954 H 27500"
std::string SignalText(const TSignalReport& report);

struct TEmmEntry {
  uint16_t Pid = 0;
  uint16_t CaSystemId = 0;
};
std::vector<TEmmEntry> ParseEmmList(const std::vector<uint8_t>& payload);

// "19.2E", "5W", "19,2E" or the wire value in tenths of a degree ("192");
// nothing when the text is none of these or out of range.
std::optional<uint16_t> ParsePosition(std::string_view text);
// The position text with a point as decimal separator, whatever the locale.
std::string PositionLabel(uint16_t position);

// A channel line with what a listing shows of it.
struct TChannelRow {
  std::string Line;  // as the server sent it
  std::string Key;
  TChannel Record;
  std::string Name;  // UTF-8
};
// Lines that do not parse are left out.
std::vector<TChannelRow> ParseChannelLines(std::string_view text);
// The lines of a text list; CR LF or LF ends a line.
std::vector<std::string> SplitTextList(std::string_view text);

// The values of a PID list up to its end mark.
std::vector<uint16_t> ListValues(const TPidList& list);
// Language codes parallel to a PID list; blank entries stay empty.
std::vector<std::string> LanguageValues(const TLanguageList& languages, std::size_t count);
bool IsScrambled(const TChannel& channel);

}  // namespace quelm::client
