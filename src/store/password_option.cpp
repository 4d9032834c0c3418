#include "store/password_option.h"

#include <cstdlib>
#include <filesystem>

#include "platform/secret_file.h"
#include "store/base_db.h"

namespace quelm {

std::string MySqlPassword(const TOptionList& options, const std::string& credentialsFolder) {
  std::string file = options.Value("mysqlpassfile");
  if (file.empty()) return options.Value("mysqlpass");
  if (!credentialsFolder.empty() && std::filesystem::path(file).is_relative()) file = credentialsFolder + "/" + file;
  std::string reason;
  auto content = platform::ReadSecretFile(file, reason);
  if (!content) throw EStoreError("Can't use the MySQL password file " + file + ": " + reason);
  // `echo secret > file` leaves a line end that is no part of the password.
  return content->substr(0, content->find_first_of("\r\n"));
}

std::string MySqlPassword(const TOptionList& options) {
  const char* folder = std::getenv("CREDENTIALS_DIRECTORY");
  return MySqlPassword(options, folder != nullptr ? folder : "");
}

}  // namespace quelm
