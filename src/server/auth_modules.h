#pragma once

// The login's credential text: scrambled by the client with the connection
// key of the greeting, descrambled here, then split into user and password.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelm {

// Constants of the protocol; clients use the same ones.
constexpr uint32_t kScrambleMultiplier = 52845;
constexpr uint32_t kScrambleIncrement = 22719;
// The longest credential text a login may carry.
constexpr std::size_t kMaxCredentialLength = 255;

// Nothing when the text is longer than kMaxCredentialLength, so such a login
// fails without the text being looked at.
std::optional<std::string> Descramble(std::string_view text, int32_t connectionKey);
// The client's side; any length, so tests can send too long a text.
std::string Scramble(std::string_view text, int32_t connectionKey);

struct TCredentials {
  std::string User;
  std::string Password;
  friend bool operator==(const TCredentials&, const TCredentials&) = default;
};

// Splits at the first ":" (a password may hold more); nothing without one.
std::optional<TCredentials> SplitCredentials(std::string_view text);

struct TLoginCheck {
  int32_t Result = -1;  // 0..2 rights, -1 wrong user or password, -2 disabled
  std::string UserName;  // empty when the store was not asked
};

using TCheckLogin = std::function<int(const std::string& user, const std::string& password)>;

// Descrambles and splits the text, then asks `checkLogin` (the store). A text
// that is too long or has no ":" gives -1 without asking.
TLoginCheck CheckCredentials(std::string_view scrambled, int32_t connectionKey, const TCheckLogin& checkLogin);

}  // namespace quelm
