#include "server/auth_modules.h"

namespace quelm {

std::optional<TCredentials> SplitCredentials(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return TCredentials{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

TLoginCheck CheckCredentials(std::string_view scrambled, int32_t connectionKey, const TCheckLogin& checkLogin) {
  const std::optional<std::string> plain = Descramble(scrambled, connectionKey);
  if (!plain) return {};
  std::optional<TCredentials> credentials = SplitCredentials(*plain);
  if (!credentials) return {};
  TLoginCheck check;
  check.UserName = credentials->User;
  check.Result = checkLogin(credentials->User, credentials->Password);
  return check;
}

}  // namespace quelm
