#include "capture/action_line.h"

#include <algorithm>
#include <charconv>

namespace quelm {
namespace {

constexpr bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the next field: the rest trimmed, cut at its first blank.
std::string_view NextField(std::string_view& rest) {
  rest = Trim(rest);
  const std::size_t end = rest.find(' ');
  const std::string_view field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  return field;
}

// A decimal integer with an optional sign, as the band table writes them.
std::optional<int32_t> ParseDecimal(std::string_view s) {
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
  int32_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsPolarisation(std::string_view field) {
  return field.size() == 1 && std::string_view("HLRVhlrv").find(field.front()) != std::string_view::npos;
}

// Reads the byte list that starts at token "[" or "[E0": fills bytes and
// leaves rest after the list. False refuses the line.
bool ParseByteList(std::string_view token, std::string_view& rest, std::vector<uint8_t>& bytes) {
  token.remove_prefix(1);  // the opening bracket
  for (;;) {
    if (token == "]") return true;
    if (!token.empty()) {
      bool closes = false;
      if (token.size() == 3) {
        if (token[2] != ']') return false;
        closes = true;
        token.remove_suffix(1);
      }
      if (token.size() != 2) return false;
      const int high = HexDigit(token[0]);
      const int low = HexDigit(token[1]);
      if (high < 0 || low < 0 || bytes.size() == kMaxDiseqcBytes) return false;
      bytes.push_back(static_cast<uint8_t>(high << 4 | low));
      if (closes) return true;
    }
    if (Trim(rest).empty()) return true;  // the closing bracket may be left out
    token = NextField(rest);
  }
}

}  // namespace

std::optional<std::vector<TAction>> ParseActionLine(std::string_view line) {
  std::string_view rest = line;
  NextField(rest);  // source: any text
  const std::string_view switchFrequency = NextField(rest);
  const std::string_view polarisation = NextField(rest);
  const std::string_view localOscillator = NextField(rest);
  if (!ParseDecimal(switchFrequency) || !IsPolarisation(polarisation) || !ParseDecimal(localOscillator)) {
    return std::nullopt;
  }

  std::vector<TAction> actions;
  int32_t waited = 0;
  while (!Trim(rest).empty()) {
    const std::string_view token = NextField(rest);
    switch (token.front()) {
      case 't': actions.push_back({TActionKind::ToneOff}); break;
      case 'T': actions.push_back({TActionKind::ToneOn}); break;
      case 'v': actions.push_back({TActionKind::Voltage13}); break;
      case 'V': actions.push_back({TActionKind::Voltage18}); break;
      case 'A':
      case 'a': actions.push_back({TActionKind::BurstA}); break;
      case 'B':
      case 'b': actions.push_back({TActionKind::BurstB}); break;
      case 'W':
      case 'w': {
        const auto ms = ParseDecimal(token.substr(1));
        if (!ms || *ms <= 0) break;
        if (*ms > kMaxActionWaitMs || *ms > kMaxActionLineWaitMs - waited) return std::nullopt;
        waited += *ms;
        actions.push_back({TActionKind::Wait, *ms});
        break;
      }
      case '[': {
        TAction message{TActionKind::Diseqc};
        if (!ParseByteList(token, rest, message.Bytes)) return std::nullopt;
        actions.push_back(std::move(message));
        break;
      }
      default: return std::nullopt;
    }
  }
  return actions;
}

namespace {

// A wait sleeps in slices so that a stop ends it within one.
constexpr std::chrono::milliseconds kWaitSlice{20};

bool Wait(std::chrono::milliseconds duration, platform::IClock& clock, const TActionStop& stop) {
  const auto end = clock.Now() + duration;
  for (;;) {
    if (stop && stop()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock.Now());
    if (left.count() <= 0) return true;
    clock.Sleep(std::min(left, kWaitSlice));
  }
}

bool RunStep(const TAction& action, IActionSteps& steps, platform::IClock& clock, const TActionStop& stop) {
  switch (action.Kind) {
    case TActionKind::ToneOff: return steps.SetTone(false);
    case TActionKind::ToneOn: return steps.SetTone(true);
    case TActionKind::Voltage13: return steps.SetVoltage(false);
    case TActionKind::Voltage18: return steps.SetVoltage(true);
    case TActionKind::BurstA: return steps.SendBurst(false);
    case TActionKind::BurstB: return steps.SendBurst(true);
    case TActionKind::Wait: return Wait(std::chrono::milliseconds(action.WaitMs), clock, stop);
    case TActionKind::Diseqc: return steps.SendMessage(action.Bytes);
  }
  return false;
}

}  // namespace

bool RunActionLine(std::string_view line, IActionSteps& steps, platform::IClock& clock, const TActionStop& stop) {
  const auto actions = ParseActionLine(line);
  if (!actions) return false;
  for (const TAction& action : *actions) {
    if (!RunStep(action, steps, clock, stop)) return false;
  }
  return true;
}

}  // namespace quelm
