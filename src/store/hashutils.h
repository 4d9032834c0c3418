#pragma once

#include <istream>
#include <string>
#include <string_view>

namespace quelm {

// SHA-1 of the text without its leading and trailing characters 0..32, as 40
// lower-case hexadecimal digits.
std::string Sha1Hex(std::string_view text);

// SHA-1 of the bytes from the stream's current position to its end.
std::string Sha1HexOfStream(std::istream& stream);

// Compares two texts in time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Removes leading and trailing characters with codes 0 to 32.
std::string_view TrimControls(std::string_view text);

}  // namespace quelm
