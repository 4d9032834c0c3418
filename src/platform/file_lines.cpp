/*
 * Splits text into lines, joins lines back with CR LF, and loads or saves whole files as lines on
 * top of ReadFile and WriteFileAtomic.
 */
#include "platform/files.h"

// The line-wise side of files.h, the same on every system.

namespace quelm::platform {

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\r' && c != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    // A CR followed directly by LF is one line end: "a\r\nb\n" gives "a" and "b", while "a\n\nb"
    // gives "a", "" and "b".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // Text after the last line end is a line of its own; empty text gives no lines.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::size_t total = 0;
  for (const auto& line : lines) total += line.size() + 2;
  std::string text;
  text.reserve(total);
  for (const auto& line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

std::optional<std::vector<std::string>> LoadLines(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return std::nullopt;
  return SplitLines(*content);
}

bool SaveLines(const std::string& path, const std::vector<std::string>& lines) {
  return WriteFileAtomic(path, JoinLines(lines));
}

}  // namespace quelm::platform
