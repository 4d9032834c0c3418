#pragma once

// INI files with the rules of the classic private-profile functions:
// "[name]" section lines, key=value entries, section names and keys matched
// without regard to letter case, blanks around keys and values ignored,
// and a write that changes only the entry (or section) it names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelm::platform {

class IniFile {
 public:
  IniFile() = default;
  explicit IniFile(std::string_view text);

  // nullopt when the file cannot be read.
  static std::optional<IniFile> Load(const std::string& path);
  // Replaces the file as a whole (see WriteFileAtomic); false on failure.
  bool Save(const std::string& path) const;

  // The value of the first matching entry of the first matching section,
  // with one pair of enclosing quotes removed; nullopt when absent. A
  // comment line ";key=value" answers for the key ";key", as the system's
  // reader does.
  std::optional<std::string> ReadString(std::string_view section, std::string_view key) const;
  // Section names in file order, each name once.
  std::vector<std::string> SectionNames() const;
  // Key and value of every entry of the first matching section, in file
  // order; values as ReadString gives them.
  std::vector<std::pair<std::string, std::string>> SectionEntries(std::string_view section) const;

  // Sets the entry (an existing entry keeps its key's spelling), appending it
  // to its section (or a new section at the end) when absent. Refuses (false, nothing changed) names or values that
  // would change the structure of the file: line breaks, NUL, "=" in a key.
  bool WriteString(std::string_view section, std::string_view key, std::string_view value);
  // Removes every section of that name with all its lines; true when one was found.
  bool EraseSection(std::string_view section);

  std::string Text() const;

 private:
  struct Line {
    enum Kind { Other, Section, Entry, Comment } kind = Other;
    std::string name;   // section name or key (";" first for a comment), trimmed
    std::string value;  // entry value, trimmed
    std::string raw;    // the line as read, written back unchanged
  };

  static Line ParseLine(std::string raw);
  // Index range [begin, end) of the body of the first section named `section`,
  // begin being the header; nullopt when absent.
  std::optional<std::pair<std::size_t, std::size_t>> FindSection(std::string_view section) const;
  std::size_t SectionEnd(std::size_t header) const;

  std::vector<Line> lines_;
};

}  // namespace quelm::platform
