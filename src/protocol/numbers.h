#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelm {

// A strict decimal integer: an optional sign and at least one digit, nothing
// else, within the 32-bit signed range.
std::optional<int32_t> ParseDecimal(std::string_view text);

// As ParseDecimal, but "0x" followed by hexadecimal digits is read as hex
// (the form INI integers may take).
std::optional<int32_t> ParseIniInteger(std::string_view text);

}  // namespace quelm
