#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/text_case.h"

namespace quelm {

// The command-line items: name=value pairs (name = text before the first
// "=") and bare words, kept exactly as cut, blanks included.
class TOptionList {
 public:
  TOptionList() = default;
  explicit TOptionList(std::vector<std::string> items) : items_(std::move(items)) {}

  const std::vector<std::string>& Items() const { return items_; }

  // Value of the first item whose name equals `name` without regard to case;
  // empty when there is none.
  std::string Value(std::string_view name) const;
  // True when a whole item equals `word` without regard to case.
  bool Has(std::string_view word) const;
  // The value as a decimal integer, or `fallback` when empty or not a number.
  int Number(std::string_view name, int fallback) const;

  // Sets the first item named `name` (or appends one); an empty value
  // removes every item of that name.
  void SetValue(std::string_view name, std::string_view value);

 private:
  std::vector<std::string> items_;
};

// The items of a command line: arguments trimmed, installation switches
// dropped, joined with blanks and cut at commas.
std::vector<std::string> SplitCommandLine(const std::vector<std::string>& args);

// An instanceid of 0 (or none) takes the value of cardno.
void ApplyInstanceId(TOptionList& options);

// The base folder: the option basepath, else the program's folder; always
// ending with "/".
std::string ResolveBasePath(const TOptionList& options, const std::string& programFolder);

}  // namespace quelm
