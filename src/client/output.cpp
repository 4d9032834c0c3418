/*
 * Formats values for output. The JSON helpers build text pieces that callers nest inside one
 * another, and TJsonObject adds name-value pairs with commas between them. FormatTable escapes
 * cells for the terminal and pads columns by their character count.
 */
#include "client/output.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "protocol/escaped_text.h"

namespace quelm::client {
namespace {

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts as
// 1.
std::size_t Width(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string TerminalText(std::string_view utf8) { return EscapedText(utf8, TTextUse::Terminal); }

std::string JsonNumbers(const std::vector<uint16_t>& values) { return fmt::format("[{}]", fmt::join(values, ",")); }

std::string JsonStrings(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + JsonString(values[i]);
  return out + "]";
}

// Puts a comma before every field but the first. json is inserted unchecked, so it must already be
// valid JSON.
TJsonObject& TJsonObject::Raw(std::string_view name, std::string_view json) {
  if (!body_.empty()) body_ += ",";
  body_ += JsonString(name) + ":";
  body_ += json;
  return *this;
}

TJsonObject& TJsonObject::Text(std::string_view name, std::string_view utf8) { return Raw(name, JsonString(utf8)); }

TJsonObject& TJsonObject::Number(std::string_view name, double value) {
  // NaN and infinities have no JSON form and are written as null.
  return Raw(name, std::isfinite(value) ? fmt::format("{}", value) : std::string("null"));
}

TJsonObject& TJsonObject::Bool(std::string_view name, bool value) { return Raw(name, value ? "true" : "false"); }

// Puts each item on its own line, indented two spaces, with commas after all but the last; no
// items gives "[]".
std::string JsonArray(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) out += "  " + items[i] + (i + 1 < items.size() ? ",\n" : "\n");
  return out + "]";
}

// Escapes the row cells first and measures the escaped text, so the padding matches what is shown;
// the header is used as given. Cells beyond the header's column count are dropped. Each cell but a
// row's last is padded to its column width plus two spaces, and trailing blanks are trimmed.
std::string FormatTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<std::string>> shown;
  shown.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<std::string> cells;
    for (const auto& cell : row) cells.push_back(TerminalText(cell));
    shown.push_back(std::move(cells));
  }
  std::vector<std::size_t> widths(header.size(), 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
  };
  measure(header);
  for (const auto& row : shown) measure(row);
  std::string out;
  auto emit = [&](const std::vector<std::string>& row) {
    std::string line;
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - Width(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  };
  emit(header);
  for (const auto& row : shown) emit(row);
  return out;
}

}  // namespace quelm::client
