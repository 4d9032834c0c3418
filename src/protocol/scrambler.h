#pragma once

// The login's credential text travels scrambled with the connection key of
// the greeting; the server descrambles, the client scrambles.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelm {

// Constants of the protocol; clients use the same ones.
constexpr uint32_t kScrambleMultiplier = 52845;
constexpr uint32_t kScrambleIncrement = 22719;
// The longest credential text a login may carry.
constexpr std::size_t kMaxCredentialLength = 255;

// Nothing when the text is longer than kMaxCredentialLength, so such a login
// fails without the text being looked at.
std::optional<std::string> Descramble(std::string_view text, int32_t connectionKey);
// The client's side; any length, so tests can send too long a text.
std::string Scramble(std::string_view text, int32_t connectionKey);

}  // namespace quelm
