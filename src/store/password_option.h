#pragma once

// The MySQL password, given on the command line (mysqlpass) or, kept off
// every command line, in a file (mysqlpassfile).

#include <string>

#include "store/option_list.h"

namespace quelm {

// The first line of the file that mysqlpassfile names, without its line
// end; else the value of mysqlpass. A relative file name is looked up in
// `credentialsFolder` when that is not empty (a service's own credentials
// from systemd), else in the current folder. Throws EStoreError when the
// file cannot be read or others may read it.
std::string MySqlPassword(const TOptionList& options, const std::string& credentialsFolder);
// As above, with systemd's $CREDENTIALS_DIRECTORY as the credentials folder.
std::string MySqlPassword(const TOptionList& options);

}  // namespace quelm
