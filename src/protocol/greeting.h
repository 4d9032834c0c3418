#pragma once

// The 262-byte payload of the first message of every connection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quelm {

constexpr std::size_t kGreetingSize = 262;
constexpr std::size_t kGreetingTextMax = 255;

struct TGreeting {
  uint32_t Key = 0;
  bool Remote = false;
  bool Refused = false;
  std::string Text;  // cut to kGreetingTextMax when written
};

std::array<uint8_t, kGreetingSize> GreetingPayload(const TGreeting& greeting);
// Nothing when the payload is not a greeting's size.
std::optional<TGreeting> DecodeGreeting(std::span<const uint8_t> payload);

}  // namespace quelm
