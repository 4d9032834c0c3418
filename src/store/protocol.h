#pragma once

// Binary records exchanged with clients and their text forms: the channel
// line stored by the stores, the keys that identify channels and
// transponders, the position and EPG texts, and the UDP datagram size.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelm {

struct TTransponder {
  uint16_t Satellite = 0;   // orbital position, tenths of a degree
  int32_t Frequency = 0;    // MHz
  char Polarisation = 0;    // H, V, L, R (either case); 0 when unset
  int32_t SymbolRate = 0;   // kSymbols/s
  int32_t Fec = 0;          // code as written in the transponder file (34 = 3/4)

  static constexpr std::size_t WireSize = 15;
  void Write(std::span<uint8_t, WireSize> out) const;
  static TTransponder Read(std::span<const uint8_t, WireSize> in);
  friend bool operator==(const TTransponder&, const TTransponder&) = default;
};

using TTransponders = std::vector<TTransponder>;

constexpr std::size_t kListSlots = 100;

// A PID list ends at the first slot holding 0.
using TPidList = std::array<uint16_t, kListSlots>;

// One entry of a language list: a length byte (0..3) and three characters.
struct TLanguage {
  uint8_t Length = 3;
  std::array<char, 3> Chars{' ', ' ', ' '};

  std::string Text() const;  // the first min(Length, 3) characters
  static TLanguage Of(std::string_view text);  // keeps at most 3 characters
  friend bool operator==(const TLanguage&, const TLanguage&) = default;
};

using TLanguageList = std::array<TLanguage, kListSlots>;

struct TChannel {
  TTransponder Transponder;
  uint8_t ProgramIndex = 0;
  uint16_t ProgramNumber = 0;
  uint16_t PmtPid = 0;
  uint16_t PcrPid = 0;
  TPidList VideoPids{};
  TPidList AudioPids{};
  TPidList TeletextPids{};
  TPidList SubtitlePids{};
  TLanguageList AudioLanguages{};
  TLanguageList SubtitleLanguages{};
  TPidList CaPids{};
  TPidList CaSystemIds{};
  uint8_t NameLength = 0;            // 0..64
  std::array<char, 64> NameChars{};  // bytes after NameLength are unused

  std::string Name() const;          // the first min(NameLength, 64) characters
  void SetName(std::string_view name);  // cut to 64 characters

  static constexpr std::size_t WireSize = 2087;
  void Write(std::span<uint8_t, WireSize> out) const;
  static TChannel Read(std::span<const uint8_t, WireSize> in);
  friend bool operator==(const TChannel&, const TChannel&) = default;
};

// Channel line: seventeen ":"-separated fields, the name last.
std::string ChannelToText(const TChannel& channel);
// Fills `channel` field by field; on failure the record is partly written.
bool TextToChannel(std::string_view line, TChannel& channel);
// The first four fields (Satellite, Frequency, Polarisation, SymbolRate).
bool TextToTransponder(std::string_view line, TTransponder& transponder);

std::string ChannelKey(const TChannel& channel);
std::string ChannelKeyOfText(std::string_view line);  // empty when the line does not parse
std::string TransponderKey(const TTransponder& transponder);

// 192 -> "19.2E", 3550 -> "5W", 3600 and more -> "".
std::string PositionText(uint16_t position);

// Shortest general form with up to 15 significant digits and the regional
// decimal separator, as position texts and EPG times are written.
std::string FloatText(double value);

std::u16string EscapeText(std::u16string_view text);
std::u16string EventLine(uint16_t programNumber, uint8_t marker, double start, double duration,
                         std::u16string_view text);

// Satellite list entry sent to clients: position, name length, 128 name bytes.
constexpr std::size_t kSatelliteEntrySize = 131;
std::array<uint8_t, kSatelliteEntrySize> SatelliteListEntry(uint16_t position,
                                                            std::string_view name);

// UDP datagram size in bytes; readable from any thread.
int PacketSize();
bool SetPacketSize(int packets);

}  // namespace quelm
