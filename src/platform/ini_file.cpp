/*
 * INI text is held as parsed lines that keep their raw form, so Text writes back every untouched
 * line unchanged. ParseLine classes each line once as a section header, an entry, a comment or
 * other. Lookups find a section's index range through FindSection and SectionEnd and then scan its
 * lines. Edits replace, insert or erase whole Line records built by ParseLine, so each record
 * always agrees with its raw text. Names compare through SameText.
 */
#include "platform/ini_file.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/text_case.h"

namespace quelm::platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool BreaksLine(std::string_view text) {
  // NUL counts too, hence the explicit length of three; a bare literal would end at the NUL.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// One pair of enclosing quotes is removed, as the private-profile reader does.
std::string Unquoted(std::string_view value) {
  // Both ends must hold the same quote: 'a' gives a, while 'a" stays as it is.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

}  // namespace

IniFile::IniFile(std::string_view text) {
  for (auto& raw : SplitLines(text)) lines_.push_back(ParseLine(std::move(raw)));
}

std::optional<IniFile> IniFile::Load(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  return IniFile(*text);
}

bool IniFile::Save(const std::string& path) const { return WriteFileAtomic(path, Text()); }

IniFile::Line IniFile::ParseLine(std::string raw) {
  Line line;
  std::string_view text = TrimBlanks(raw);
  // A "[" line with no "]" stays Other, so it neither opens a section nor ends one.
  if (!text.empty() && text.front() == '[') {
    // The name runs to the last "]" so that a name holding "]" reads back whole.
    auto close = text.rfind(']');
    if (close != std::string_view::npos && close > 0) {
      line.kind = Line::Section;
      line.name = std::string(TrimBlanks(text.substr(1, close - 1)));
    }
  } else if (!text.empty()) {
    // A line without "=" is an entry whose whole text is the key and whose value is empty; "
    // Color = 'red' " gives the key Color and the value 'red'.
    line.kind = text.front() == ';' ? Line::Comment : Line::Entry;
    auto eq = text.find('=');
    line.name = std::string(TrimBlanks(text.substr(0, eq)));
    if (eq != std::string_view::npos) line.value = std::string(TrimBlanks(text.substr(eq + 1)));
  }
  line.raw = std::move(raw);
  return line;
}

std::size_t IniFile::SectionEnd(std::size_t header) const {
  std::size_t i = header + 1;
  while (i < lines_.size() && lines_[i].kind != Line::Section) ++i;
  return i;
}

std::optional<std::pair<std::size_t, std::size_t>> IniFile::FindSection(std::string_view section) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind == Line::Section && SameText(lines_[i].name, section)) {
      return std::make_pair(i, SectionEnd(i));
    }
  }
  return std::nullopt;
}

std::optional<std::string> IniFile::ReadString(std::string_view section, std::string_view key) const {
  auto range = FindSection(TrimBlanks(section));
  if (!range) return std::nullopt;
  key = TrimBlanks(key);
  for (std::size_t i = range->first + 1; i < range->second; ++i) {
    const Line& line = lines_[i];
    if ((line.kind == Line::Entry || line.kind == Line::Comment) && SameText(line.name, key))
      return Unquoted(line.value);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> IniFile::SectionEntries(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> entries;
  if (auto range = FindSection(TrimBlanks(section))) {
    for (std::size_t i = range->first + 1; i < range->second; ++i) {
      if (lines_[i].kind == Line::Entry) entries.emplace_back(lines_[i].name, Unquoted(lines_[i].value));
    }
  }
  return entries;
}

std::vector<std::string> IniFile::SectionNames() const {
  std::vector<std::string> names;
  for (const auto& line : lines_) {
    if (line.kind != Line::Section) continue;
    // Names that differ only in letter case count once, in the spelling met first.
    bool seen = std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameText(n, line.name); });
    if (!seen) names.push_back(line.name);
  }
  return names;
}

bool IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  section = TrimBlanks(section);
  key = TrimBlanks(key);
  if (BreaksLine(section) || BreaksLine(key) || BreaksLine(value) || key.empty() ||
      key.find('=') != std::string_view::npos || key.front() == '[' || key.front() == ';') {
    return false;
  }
  std::string entry = std::string(key) + "=" + std::string(value);
  auto range = FindSection(section);
  if (!range) {
    // A new section goes at the very end, with no blank line before it.
    lines_.push_back(ParseLine("[" + std::string(section) + "]"));
    lines_.push_back(ParseLine(std::move(entry)));
    return true;
  }
  std::size_t insertAt = range->first + 1;
  for (std::size_t i = range->first + 1; i < range->second; ++i) {
    const Line& line = lines_[i];
    if (line.kind == Line::Entry && SameText(line.name, key)) {
      // The line is rebuilt as key=value, so the old line's blanks and spacing are lost; any later
      // entry with the same key stays as it is.
      lines_[i] = ParseLine(line.name + "=" + std::string(value));
      return true;
    }
    // Example: a header at 0, entries at 1 and 2, a blank at 3 and the next header at 4 give
    // insertAt 3, before the blank.
    if (!TrimBlanks(line.raw).empty()) insertAt = i + 1;
  }
  // New entries follow the last non-blank line, so a blank separator stays last.
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt), ParseLine(std::move(entry)));
  return true;
}

bool IniFile::EraseSection(std::string_view section) {
  section = TrimBlanks(section);
  bool found = false;
  // Each pass removes the first remaining section of that name, so duplicate sections all go.
  while (auto range = FindSection(section)) {
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(range->first),
                 lines_.begin() + static_cast<std::ptrdiff_t>(range->second));
    found = true;
  }
  return found;
}

std::string IniFile::Text() const {
  std::vector<std::string> raw;
  raw.reserve(lines_.size());
  for (const auto& line : lines_) raw.push_back(line.raw);
  return JoinLines(raw);
}

}  // namespace quelm::platform
