#include "store/option_list.h"

#include <algorithm>
#include <array>

#include "platform/text_case.h"
#include "protocol/numbers.h"
#include "store/hashutils.h"

namespace quelm {
namespace {

bool HasName(std::string_view item, std::string_view name) {
  auto eq = item.find('=');
  return eq != std::string_view::npos && SameText(item.substr(0, eq), name);
}

// Switches the service framework consumes before the options are read.
constexpr std::array<std::string_view, 6> kInstallSwitches = {"/install", "/uninstall", "/silent",
                                                              "-install", "-uninstall", "-silent"};

}  // namespace

std::string TOptionList::Value(std::string_view name) const {
  for (const auto& item : items_) {
    if (HasName(item, name)) return item.substr(item.find('=') + 1);
  }
  return {};
}

bool TOptionList::Has(std::string_view word) const {
  return std::any_of(items_.begin(), items_.end(), [&](const std::string& item) { return SameText(item, word); });
}

int TOptionList::Number(std::string_view name, int fallback) const {
  return ParseDecimal(Value(name)).value_or(fallback);
}

void TOptionList::SetValue(std::string_view name, std::string_view value) {
  if (value.empty()) {
    std::erase_if(items_, [&](const std::string& item) { return HasName(item, name); });
    return;
  }
  std::string item = std::string(name) + "=" + std::string(value);
  auto it = std::find_if(items_.begin(), items_.end(), [&](const std::string& i) { return HasName(i, name); });
  if (it != items_.end()) {
    *it = std::move(item);
  } else {
    items_.push_back(std::move(item));
  }
}

std::vector<std::string> SplitCommandLine(const std::vector<std::string>& args) {
  std::string collected;
  for (const auto& arg : args) {
    std::string_view trimmed = TrimControls(arg);
    if (trimmed.empty()) continue;
    std::string lower = LowerText(trimmed);
    if (std::find(kInstallSwitches.begin(), kInstallSwitches.end(), lower) != kInstallSwitches.end()) continue;
    collected += ' ';
    collected += trimmed;
  }
  std::string_view rest = TrimControls(collected);

  // Blanks do not separate items; only commas do.
  std::vector<std::string> items;
  for (auto comma = rest.find(','); comma != std::string_view::npos; comma = rest.find(',')) {
    items.emplace_back(rest.substr(0, comma));
    rest.remove_prefix(comma + 1);
  }
  if (!rest.empty()) items.emplace_back(rest);
  return items;
}

void ApplyInstanceId(TOptionList& options) {
  if (options.Number("instanceid", 0) == 0) options.SetValue("instanceid", options.Value("cardno"));
}

std::string ResolveBasePath(const TOptionList& options, const std::string& programFolder) {
  std::string base = options.Value("basepath");
  if (base.empty()) base = programFolder;
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

}  // namespace quelm
