#pragma once

// Letter case of 8-bit text: only A-Z and a-z change, as in names, keys and
// option words, whatever the locale.

#include <string>
#include <string_view>

namespace quelm {

constexpr char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string LowerText(std::string_view text);

// Equal without regard to letter case.
bool SameText(std::string_view a, std::string_view b);

}  // namespace quelm
