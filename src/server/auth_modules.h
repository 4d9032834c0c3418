#pragma once

// The login's credential text: descrambled, then split into user and
// password and checked against the store.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/scrambler.h"

namespace quelm {

struct TCredentials {
  std::string User;
  std::string Password;
  friend bool operator==(const TCredentials&, const TCredentials&) = default;
};

// Splits at the first ":" (a password may hold more); nothing without one.
std::optional<TCredentials> SplitCredentials(std::string_view text);

struct TLoginCheck {
  int32_t Result = -1;   // 0..2 rights, -1 wrong user or password, -2 disabled
  std::string UserName;  // empty when the store was not asked
};

using TCheckLogin = std::function<int(const std::string& user, const std::string& password)>;

// Descrambles and splits the text, then asks `checkLogin` (the store). A text
// that is too long or has no ":" gives -1 without asking.
TLoginCheck CheckCredentials(std::string_view scrambled, int32_t connectionKey, const TCheckLogin& checkLogin);

}  // namespace quelm
