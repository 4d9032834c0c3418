#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quelm {

// One step of a band's action text. The parser knows no hardware: each card
// kind maps the steps onto its own operations.
enum class TActionKind {
  ToneOff,    // t
  ToneOn,     // T
  Voltage13,  // v
  Voltage18,  // V
  BurstA,     // A, a
  BurstB,     // B, b
  Wait,       // Wn, wn: WaitMs > 0
  Diseqc,     // [ ... ]: Bytes holds 0 to 6 bytes
};

struct TAction {
  TAction(TActionKind kind, int32_t waitMs = 0, std::vector<uint8_t> bytes = {})
      : Kind(kind), WaitMs(waitMs), Bytes(std::move(bytes)) {}

  TActionKind Kind;
  int32_t WaitMs;
  std::vector<uint8_t> Bytes;

  bool operator==(const TAction&) const = default;
};

inline constexpr std::size_t kMaxDiseqcBytes = 6;

// Parses a line of the band-line form "source switch-MHz polarisation LO-MHz
// actions..." (the tuner puts "0 0 V 0 " in front of a band's action text).
// Returns nothing when the line is refused: a frequency field that is not a
// decimal integer, a polarisation other than one of HLRVhlrv, an unknown
// token, or a malformed DiSEqC byte list. A wait whose count is not a
// positive number is skipped, not refused.
std::optional<std::vector<TAction>> ParseActionLine(std::string_view line);

}  // namespace quelm
