#pragma once

// The 8-bit "ANSI" text of names and lists is the system's ANSI code page
// on Windows and Windows-1252 elsewhere; terminals and scripts speak UTF-8.

#include <string>
#include <string_view>

namespace quelm::platform {

// Characters the code page cannot hold become '?'.
std::string Utf16ToAnsi(std::u16string_view text);
std::u16string AnsiToUtf16(std::string_view text);
std::string AnsiToUtf8(std::string_view text);
// Invalid UTF-8 bytes and characters outside the code page become '?'.
std::string Utf8ToAnsi(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace quelm::platform
