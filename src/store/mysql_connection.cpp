#include "store/mysql_connection.h"

#include <algorithm>

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>

#include "platform/text_case.h"
#include "store/base_db.h"

namespace quelm {
namespace {

constexpr unsigned kConnectTimeoutSeconds = 5;

// Errors after which the session is gone; anything else leaves it usable.
bool LosesConnection(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code == ER_SERVER_SHUTDOWN || code == ER_CONNECTION_KILLED;
}

bool Run(MYSQL* handle, std::string_view statement) {
  return mysql_real_query(handle, statement.data(), statement.size()) == 0;
}

// Values are placed as "..." literals with backslash escapes. These modes
// would make a double quote an identifier quote or stop the escapes, so the
// session drops them (the combined modes are listed beside their parts).
bool KeepLiteralSyntax(MYSQL* handle) {
  if (!Run(handle, "SELECT @@SESSION.sql_mode")) return false;
  MYSQL_RES* result = mysql_store_result(handle);
  if (result == nullptr) return false;
  MYSQL_ROW row = mysql_fetch_row(result);
  std::string mode = (row != nullptr && row[0] != nullptr) ? row[0] : "";
  mysql_free_result(result);

  static constexpr std::string_view kDropped[] = {
      "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES", "ANSI", "DB2", "MAXDB", "MSSQL", "ORACLE", "POSTGRESQL"};
  std::string kept;
  bool changed = false;
  for (std::size_t start = 0; start <= mode.size();) {
    std::size_t end = std::min(mode.find(',', start), mode.size());
    std::string_view item = std::string_view(mode).substr(start, end - start);
    if (std::find(std::begin(kDropped), std::end(kDropped), item) != std::end(kDropped)) {
      changed = true;
    } else if (!item.empty()) {
      kept += (kept.empty() ? "" : ",") + std::string(item);
    }
    start = end + 1;
  }
  return !changed || Run(handle, fmt::format("SET SESSION sql_mode='{}'", kept));
}

void InitLibraryOnce() {
  // mysql_init would do this too, but not safely from two threads at once.
  static const int init = mysql_library_init(0, nullptr, nullptr);
  if (init != 0) throw EStoreError("the MySQL client library cannot be initialised");
}

}  // namespace

const std::optional<std::string>& TMySQLRows::Field(std::size_t row, std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (SameText(names_[i], name)) return rows_.at(row).at(i);
  }
  throw EStoreError(fmt::format("Field '{}' not found", name));
}

TMySQLConnection::TMySQLConnection(TMySQLParams params) : params_(std::move(params)) {}

TMySQLConnection::~TMySQLConnection() {
  if (handle_ != nullptr) mysql_close(handle_);
}

void TMySQLConnection::Connect() {
  InitLibraryOnce();
  MYSQL* fresh = mysql_init(nullptr);
  if (fresh == nullptr) throw EStoreError("SQL Error: out of memory");
  my_bool reconnect = 0;  // a silent reconnect would hide the failure from the caller
  mysql_options(fresh, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_options(fresh, MYSQL_OPT_CONNECT_TIMEOUT, &kConnectTimeoutSeconds);
  // A database that stops answering must not hold the store, and with it
  // every login, for good.
  mysql_options(fresh, MYSQL_OPT_READ_TIMEOUT, &params_.Timeout);
  mysql_options(fresh, MYSQL_OPT_WRITE_TIMEOUT, &params_.Timeout);
  // Texts are 8-bit Windows-1252; a latin1 session passes them unconverted.
  mysql_options(fresh, MYSQL_SET_CHARSET_NAME, "latin1");
  const auto& p = params_;
  if (mysql_real_connect(fresh, p.Host.c_str(), p.User.c_str(), p.Password.c_str(), p.Database.c_str(), p.Port, nullptr,
                         0) == nullptr) {
    std::string message = mysql_error(fresh);
    mysql_close(fresh);
    throw EStoreError(fmt::format("SQL Error: {}", message));
  }
  if (!KeepLiteralSyntax(fresh)) {
    std::string message = mysql_error(fresh);
    mysql_close(fresh);
    throw EStoreError(fmt::format("SQL Error: {}", message));
  }
  if (handle_ != nullptr) mysql_close(handle_);
  handle_ = fresh;
  lost_ = false;
}

void TMySQLConnection::EnsureConnected() {
  if (handle_ == nullptr || lost_) Connect();
}

void TMySQLConnection::RollBack() noexcept {
  if (handle_ == nullptr || lost_) return;
  if (mysql_query(handle_, "ROLLBACK") != 0 && LosesConnection(mysql_errno(handle_))) lost_ = true;
}

void TMySQLConnection::Fail() {
  unsigned code = mysql_errno(handle_);
  if (LosesConnection(code)) lost_ = true;
  throw EStoreError(fmt::format("SQL Error: {}", mysql_error(handle_)));
}

void TMySQLConnection::Execute(const std::string& statement) {
  EnsureConnected();
  if (mysql_real_query(handle_, statement.data(), statement.size()) != 0) Fail();
  if (MYSQL_RES* result = mysql_store_result(handle_)) {
    mysql_free_result(result);
  } else if (mysql_field_count(handle_) != 0) {
    Fail();
  }
}

TMySQLRows TMySQLConnection::Query(const std::string& statement) {
  EnsureConnected();
  if (mysql_real_query(handle_, statement.data(), statement.size()) != 0) Fail();
  MYSQL_RES* result = mysql_store_result(handle_);
  if (result == nullptr) {
    if (mysql_field_count(handle_) != 0) Fail();
    return TMySQLRows({}, {});
  }
  const unsigned count = mysql_num_fields(result);
  const MYSQL_FIELD* fields = mysql_fetch_fields(result);
  std::vector<std::string> names;
  for (unsigned i = 0; i < count; ++i) names.emplace_back(fields[i].name);
  std::vector<TMySQLRows::TRow> rows;
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    const unsigned long* lengths = mysql_fetch_lengths(result);
    TMySQLRows::TRow values(count);
    for (unsigned i = 0; i < count; ++i) {
      if (row[i] != nullptr) values[i] = std::string(row[i], lengths[i]);  // NUL bytes included
    }
    rows.push_back(std::move(values));
  }
  mysql_free_result(result);
  return TMySQLRows(std::move(names), std::move(rows));
}

std::string TMySQLConnection::Escape(std::string_view value) const {
  std::string out(value.size() * 2 + 1, '\0');
  unsigned long length = handle_ != nullptr ? mysql_real_escape_string(handle_, out.data(), value.data(), value.size())
                                            : mysql_escape_string(out.data(), value.data(), value.size());
  if (length == static_cast<unsigned long>(-1)) throw EStoreError("SQL Error: the value cannot be escaped");
  out.resize(length);
  return out;
}

}  // namespace quelm
