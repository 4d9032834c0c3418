#pragma once

// The binary records of the protocol, laid out byte for byte as clients and
// the stores' files expect them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelm {

struct TTransponder {
  uint16_t Satellite = 0;  // orbital position, tenths of a degree
  int32_t Frequency = 0;   // MHz
  char Polarisation = 0;   // H, V, L, R (either case); 0 when unset
  int32_t SymbolRate = 0;  // kSymbols/s
  int32_t Fec = 0;         // code as written in the transponder file (34 = 3/4)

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

  std::string Text() const;                    // the first min(Length, 3) characters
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

  std::string Name() const;             // the first min(NameLength, 64) characters
  void SetName(std::string_view name);  // cut to 64 characters

  static constexpr std::size_t WireSize = 2087;
  void Write(std::span<uint8_t, WireSize> out) const;
  static TChannel Read(std::span<const uint8_t, WireSize> in);
  friend bool operator==(const TChannel&, const TChannel&) = default;
};

}  // namespace quelm
