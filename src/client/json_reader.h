#pragma once

// A strict reader of JSON text (RFC 8259) into a small tree, enough for the
// server's status document.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelm::client {

struct TJson {
  enum class TKind { Null, Bool, Number, String, Array, Object };
  TKind Kind = TKind::Null;
  bool Bool = false;
  double Number = 0;
  std::string String;  // UTF-8
  std::vector<TJson> Items;
  std::vector<std::pair<std::string, TJson>> Members;  // in document order

  // The member named `name`, or nullptr (also when this is no object).
  const TJson* Find(std::string_view name) const;
};

// The value of the whole text; nothing when it is not valid JSON or nests
// deeper than 64 levels.
std::optional<TJson> ParseJson(std::string_view text);

}  // namespace quelm::client
