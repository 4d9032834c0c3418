#pragma once

// Text from the other side, made safe to show: control characters are
// written as \xNN (C1 in UTF-8 as \u00NN), so the text can neither act on a
// terminal nor forge a line of a log. The client shows server text this
// way; the server logs and relays client text this way.

#include <cstddef>
#include <string>
#include <string_view>

namespace quelm {

enum class TTextUse {
  // UTF-8 for a terminal: line feeds and tabs pass, a CR before a line feed
  // is dropped, C1 controls and bytes that are no UTF-8 are escaped.
  Terminal,
  // 8-bit text that must stay on one line (a log line, a status line):
  // every C0 control and DEL is escaped, all other bytes pass, as they are
  // letters of the machine's code page.
  Line,
};

std::string EscapedText(std::string_view text, TTextUse use);

// Length of a valid UTF-8 sequence at `at`, 0 when it is not one.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at);

enum class TJsonEscapes {
  // What JSON requires (quote, backslash, C0; LF, CR and tab as \n \r \t);
  // other characters stay UTF-8.
  Needed,
  // Every character outside printable ASCII as \uXXXX, so the text reads
  // the same whatever code page a reader takes the bytes for.
  AllButAscii,
};

// A JSON string literal of UTF-8 text; a byte that is no UTF-8 becomes U+FFFD.
std::string JsonString(std::string_view utf8, TJsonEscapes escapes = TJsonEscapes::Needed);

}  // namespace quelm
