#include "client/output.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quelm::client {
namespace {

std::size_t Width(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }));
}

// Length of a valid UTF-8 sequence at `at`, 0 when it is not one.
std::size_t SequenceLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<uint8_t>(text[at]);
  const std::size_t extra = lead < 0x80           ? 0
                            : (lead >> 5) == 0x6  ? 1
                            : (lead >> 4) == 0xE  ? 2
                            : (lead >> 3) == 0x1E ? 3
                                                  : 9;
  if (extra == 9 || at + extra >= text.size() + (extra == 0 ? 1 : 0)) return 0;
  for (std::size_t k = 1; k <= extra; ++k)
    if ((static_cast<uint8_t>(text[at + k]) & 0xC0) != 0x80) return 0;
  return extra + 1;
}

}  // namespace

std::string JsonString(std::string_view utf8) {
  std::string out = "\"";
  for (std::size_t i = 0; i < utf8.size();) {
    const char c = utf8[i];
    const std::size_t length = SequenceLength(utf8, i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (length > 1) {
      out.append(utf8.substr(i, length));
      i += length;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<uint8_t>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

std::string TerminalText(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<uint8_t>(utf8[i]);
    const std::size_t length = SequenceLength(utf8, i);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (length == 2 && c == 0xC2 && static_cast<uint8_t>(utf8[i + 1]) < 0xA0) {
      out += fmt::format("\\u{:04x}", static_cast<uint8_t>(utf8[i + 1]));  // C1 control, e.g. CSI
      i += 2;
    } else if (length > 1) {
      out.append(utf8.substr(i, length));
      i += length;
    } else if (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') {
      ++i;
    } else if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  return out;
}

std::string JsonNumbers(const std::vector<uint16_t>& values) { return fmt::format("[{}]", fmt::join(values, ",")); }

std::string JsonStrings(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + JsonString(values[i]);
  return out + "]";
}

TJsonObject& TJsonObject::Raw(std::string_view name, std::string_view json) {
  if (!body_.empty()) body_ += ",";
  body_ += JsonString(name) + ":";
  body_ += json;
  return *this;
}

TJsonObject& TJsonObject::Text(std::string_view name, std::string_view utf8) { return Raw(name, JsonString(utf8)); }

TJsonObject& TJsonObject::Number(std::string_view name, double value) {
  return Raw(name, std::isfinite(value) ? fmt::format("{}", value) : std::string("null"));
}

TJsonObject& TJsonObject::Bool(std::string_view name, bool value) { return Raw(name, value ? "true" : "false"); }

std::string JsonArray(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) out += "  " + items[i] + (i + 1 < items.size() ? ",\n" : "\n");
  return out + "]";
}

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
