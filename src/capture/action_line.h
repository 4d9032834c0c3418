#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"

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
// Caps on the waits of one line, far above what a switch or a positioner
// command needs (tens of milliseconds): a line that waits longer is refused,
// so that no line can hold the card for long.
inline constexpr int32_t kMaxActionWaitMs = 10000;
inline constexpr int32_t kMaxActionLineWaitMs = 30000;

// Parses a line of the band-line form "source switch-MHz polarisation LO-MHz
// actions..." (the tuner puts "0 0 V 0 " in front of a band's action text).
// Returns nothing when the line is refused: a frequency field that is not a
// decimal integer, a polarisation other than one of HLRVhlrv, an unknown
// token, a malformed DiSEqC byte list, a wait above kMaxActionWaitMs or
// waits adding up to more than kMaxActionLineWaitMs. A wait whose count is
// not a positive number is skipped, not refused.
std::optional<std::vector<TAction>> ParseActionLine(std::string_view line);

// What a card kind does with the steps of an action line; waits are the
// interpreter's. Each step returns false when the card failed it. Called on
// the thread that runs the line, one step at a time.
class IActionSteps {
 public:
  virtual ~IActionSteps() = default;
  virtual bool SetTone(bool on) = 0;
  virtual bool SetVoltage(bool high) = 0;  // 18 V when high, else 13 V
  virtual bool SendBurst(bool burstB) = 0;
  // A DiSEqC master command of 0 to 6 bytes.
  virtual bool SendMessage(std::span<const uint8_t> bytes) = 0;
};

// Stops a wait early: the client's abort, the end of the server.
using TActionStop = std::function<bool()>;

// Parses `line` and runs its steps in order, waiting on `clock`. False when
// the line is refused, a step fails or `stop` cut a wait short; the steps
// before stay done.
bool RunActionLine(std::string_view line, IActionSteps& steps, platform::IClock& clock, const TActionStop& stop = {});

}  // namespace quelm
