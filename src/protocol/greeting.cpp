/*
 * Lays out the fixed 262-byte greeting: the little-endian key at 0, the Remote and Refused flag
 * bytes, a length byte and up to 255 text bytes, with the rest zero.
 */
#include "protocol/greeting.h"

#include <algorithm>

#include "protocol/byte_order.h"

namespace quelm {

namespace {
constexpr std::size_t kRemote = 4, kRefused = 5, kTextLength = 6, kText = 7;
static_assert(kText + kGreetingTextMax == kGreetingSize);
}  // namespace

std::array<uint8_t, kGreetingSize> GreetingPayload(const TGreeting& greeting) {
  std::array<uint8_t, kGreetingSize> payload{};
  PutLe32(payload.data(), greeting.Key);
  payload[kRemote] = greeting.Remote ? 1 : 0;
  payload[kRefused] = greeting.Refused ? 1 : 0;
  // Text longer than 255 bytes is cut, so its length always fits the single length byte.
  const std::size_t length = std::min(greeting.Text.size(), kGreetingTextMax);
  payload[kTextLength] = static_cast<uint8_t>(length);
  std::copy_n(greeting.Text.begin(), length, payload.begin() + kText);
  return payload;
}

std::optional<TGreeting> DecodeGreeting(std::span<const uint8_t> payload) {
  if (payload.size() != kGreetingSize) return std::nullopt;
  TGreeting greeting;
  greeting.Key = GetLe32(payload.data());
  // Any non-zero flag byte reads as true.
  greeting.Remote = payload[kRemote] != 0;
  greeting.Refused = payload[kRefused] != 0;
  // The length byte is at most 255 and 7 + 255 = 262, so the copy never passes the payload; bytes
  // after the text are ignored.
  greeting.Text.assign(payload.begin() + kText, payload.begin() + kText + payload[kTextLength]);
  return greeting;
}

}  // namespace quelm
