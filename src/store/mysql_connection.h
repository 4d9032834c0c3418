#pragma once

// One connection to a MySQL or MariaDB server over the MariaDB client
// library: statements, result rows with fields by name, string escaping.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct st_mysql;

namespace quelm {

struct TMySQLParams {
  std::string Host;
  std::string Database;
  std::string User;
  std::string Password;
  unsigned Port = 3306;
  // Seconds a statement may wait for the server to read or answer; a
  // statement that takes longer fails and the next one connects anew. A
  // login waits for the store, so this bounds how long a frozen database
  // keeps a client without an answer.
  unsigned Timeout = 10;
};

// Rows of one result; a field is nullopt when it is NULL.
class TMySQLRows {
 public:
  using TRow = std::vector<std::optional<std::string>>;

  TMySQLRows(std::vector<std::string> names, std::vector<TRow> rows)
      : names_(std::move(names)), rows_(std::move(rows)) {}

  std::size_t Size() const { return rows_.size(); }
  bool Empty() const { return rows_.empty(); }
  const std::vector<std::string>& Names() const { return names_; }
  const TRow& Row(std::size_t row) const { return rows_.at(row); }
  // The named field (any letter case) of row `row`; throws EStoreError when
  // the result has no such column.
  const std::optional<std::string>& Field(std::size_t row, std::string_view name) const;

 private:
  std::vector<std::string> names_;
  std::vector<TRow> rows_;
};

// Not thread-safe: the owner serialises its use. Errors raise EStoreError
// with the client library's message. After a lost connection the failing
// call raises and the next call connects anew.
class TMySQLConnection {
 public:
  explicit TMySQLConnection(TMySQLParams params);
  ~TMySQLConnection();
  TMySQLConnection(const TMySQLConnection&) = delete;
  TMySQLConnection& operator=(const TMySQLConnection&) = delete;

  void Connect();
  void Execute(const std::string& statement);
  TMySQLRows Query(const std::string& statement);
  // Runs `changes` as one transaction: all of its statements take effect,
  // or none (it is rolled back and its error raised again).
  template <typename Changes>
  void InTransaction(const Changes& changes) {
    Execute("START TRANSACTION");
    try {
      changes();
      Execute("COMMIT");
    } catch (...) {
      RollBack();
      throw;
    }
  }

  // The value as the body of a string literal: NUL, LF, CR and Ctrl-Z become
  // \0 \n \r \Z; quotes and backslashes get a backslash. Other bytes stay.
  std::string Escape(std::string_view value) const;

 private:
  void EnsureConnected();
  // Best effort: a lost connection rolls back on the server by itself.
  void RollBack() noexcept;
  [[noreturn]] void Fail();

  TMySQLParams params_;
  st_mysql* handle_ = nullptr;
  bool lost_ = false;
};

}  // namespace quelm
