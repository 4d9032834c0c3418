#include "protocol/scrambler.h"

namespace quelm {
namespace {

uint8_t HighByte(uint32_t running) { return static_cast<uint8_t>(running >> 8); }

// 32-bit unsigned arithmetic: (65535 + 255) * 52845 overflows a signed int.
uint32_t NextRunning(uint32_t running, uint8_t wireByte) {
  return ((running + wireByte) * kScrambleMultiplier + kScrambleIncrement) & 0xFFFFu;
}

}  // namespace

std::optional<std::string> Descramble(std::string_view text, int32_t connectionKey) {
  if (text.size() > kMaxCredentialLength) return std::nullopt;
  uint32_t running = static_cast<uint32_t>(connectionKey) & 0xFFFFu;
  std::string plain;
  plain.reserve(text.size());
  for (char c : text) {
    const auto in = static_cast<uint8_t>(c);
    plain.push_back(static_cast<char>(in ^ HighByte(running)));
    running = NextRunning(running, in);
  }
  return plain;
}

std::string Scramble(std::string_view text, int32_t connectionKey) {
  uint32_t running = static_cast<uint32_t>(connectionKey) & 0xFFFFu;
  std::string scrambled;
  scrambled.reserve(text.size());
  for (char c : text) {
    const auto out = static_cast<uint8_t>(static_cast<uint8_t>(c) ^ HighByte(running));
    scrambled.push_back(static_cast<char>(out));
    running = NextRunning(running, out);
  }
  return scrambled;
}

}  // namespace quelm
