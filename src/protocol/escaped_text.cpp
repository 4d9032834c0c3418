#include "protocol/escaped_text.h"

#include <cstdint>

#include <fmt/format.h>

namespace quelm {

std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<uint8_t>(text[at]);
  // The lead byte's top bits give the number of continuation bytes; 9 marks a byte that cannot
  // start a sequence, such as a continuation byte or 0xF8 and above.
  const std::size_t extra = lead < 0x80           ? 0
                            : (lead >> 5) == 0x6  ? 1
                            : (lead >> 4) == 0xE  ? 2
                            : (lead >> 3) == 0x1E ? 3
                                                  : 9;
  // A multi-byte sequence must end inside the text: a 3-byte lead at index 8 of a 10-byte text (8
  // + 2 >= 10) gives 0. For ASCII the added 1 means the test never fires.
  if (extra == 9 || at + extra >= text.size() + (extra == 0 ? 1 : 0)) return 0;
  for (std::size_t k = 1; k <= extra; ++k)
    if ((static_cast<uint8_t>(text[at + k]) & 0xC0) != 0x80) return 0;
  return extra + 1;
}

std::string EscapedText(std::string_view text, TTextUse use) {
  const bool terminal = use == TTextUse::Terminal;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    // In Line mode every byte counts as length 1, so bytes above 0x7F pass unchanged and only C0
    // controls and DEL get escaped.
    const std::size_t length = terminal ? Utf8SequenceLength(text, i) : 1;
    if (length == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (length == 2 && c == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0) {
      out += fmt::format("\\u{:04x}", static_cast<uint8_t>(text[i + 1]));  // C1 control, e.g. CSI
      i += 2;
    } else if (length > 1) {
      out.append(text.substr(i, length));
      i += length;
    } else if (terminal && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
    } else if ((c < 0x20 && !(terminal && (c == '\n' || c == '\t'))) || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  return out;
}

std::string JsonString(std::string_view utf8, TJsonEscapes escapes) {
  const bool ascii = escapes == TJsonEscapes::AllButAscii;
  auto unit = [](std::string& out, uint32_t code) { out += fmt::format("\\u{:04x}", code); };
  std::string out = "\"";
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<uint8_t>(utf8[i]);
    const std::size_t length = Utf8SequenceLength(utf8, i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
    } else if (length > 1 && !ascii) {
      out.append(utf8.substr(i, length));
      i += length;
    } else if (length > 1) {
      // The mask 0x7F >> length keeps the lead byte's payload bits: for length 3 it keeps the low
      // 4, so E2 82 AC builds 0x20AC.
      uint32_t code = c & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
      if ((code >= 0xD800 && code < 0xE000) || code > 0x10FFFF) {
        unit(out, 0xFFFD);
      } else if (code >= 0x10000) {
        unit(out, 0xD800 + ((code - 0x10000) >> 10));
        unit(out, 0xDC00 + ((code - 0x10000) & 0x3FF));
      } else {
        unit(out, code);
      }
      i += length;
    } else {
      ++i;
      if (c == '"' || c == '\\') {
        out += '\\';
        out.push_back(static_cast<char>(c));
      } else if (!ascii && (c == '\n' || c == '\r' || c == '\t')) {
        out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
      } else if (c < 0x20 || (ascii && c == 0x7F)) {
        unit(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
  }
  return out + "\"";
}

}  // namespace quelm
