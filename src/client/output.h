#pragma once

// Listings as aligned text tables for people and as JSON for scripts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/escaped_text.h"  // JsonString

namespace quelm::client {

std::string JsonNumbers(const std::vector<uint16_t>& values);
std::string JsonStrings(const std::vector<std::string>& values);

// Text from the server as it may reach a terminal: control characters
// (C0 but line feed and tab, DEL, C1) and bytes that are no UTF-8 are shown
// as \xNN or \u00NN, so no escape sequence of the server's text can act on
// the terminal. A CR before a line feed is dropped.
std::string TerminalText(std::string_view utf8);

// Builds one JSON object field by field: {"a":1,"b":"x"}.
class TJsonObject {
 public:
  TJsonObject& Raw(std::string_view name, std::string_view json);
  TJsonObject& Text(std::string_view name, std::string_view utf8);
  TJsonObject& Number(std::string_view name, double value);
  TJsonObject& Bool(std::string_view name, bool value);
  std::string Str() const { return "{" + body_ + "}"; }

 private:
  std::string body_;
};

// "[a,b]" of already-built JSON values, one per line.
std::string JsonArray(const std::vector<std::string>& items);

// Columns padded to their widest cell (counted in characters, not bytes);
// the last column is not padded. Cells are shown as TerminalText.
std::string FormatTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

}  // namespace quelm::client
