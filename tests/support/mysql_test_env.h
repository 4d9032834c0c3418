#pragma once

// The private MariaDB server of `make test` (scripts/mysql-test-server.sh):
// its connection values come from QUELM_TEST_MYSQL_* variables. Without
// them the MySQL tests skip; with them a missing server fails the tests.

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/mysql_connection.h"
#include "store/mysql_db.h"

namespace quelm::test {

inline std::optional<TMySQLParams> MySQLTestParams() {
  const char* host = std::getenv("QUELM_TEST_MYSQL_HOST");
  if (host == nullptr) return std::nullopt;
  auto value = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  return TMySQLParams{host, value("QUELM_TEST_MYSQL_DB"), value("QUELM_TEST_MYSQL_USER"),
                      value("QUELM_TEST_MYSQL_PASS")};
}

inline const char* kNoMySQL =
    "QUELM_TEST_MYSQL_HOST is not set: run the MySQL tests through `make test` or "
    "`scripts/mysql-test-server.sh run <test program>`";

inline std::unique_ptr<TMySQLDB> OpenMySQLStore(const TMySQLParams& p) {
  return std::make_unique<TMySQLDB>(p.Host, p.Database, p.User, p.Password);
}

// Direct access to the test database, beside the store under test.
class MySQLTables {
 public:
  explicit MySQLTables(const TMySQLParams& params) : connection_(params) { connection_.Connect(); }

  void ClearAll() {
    for (const char* table :
         {"simple_auth", "user_pref", "protection", "satellites", "satellite_names", "transponders", "channels"}) {
      connection_.Execute(std::string("delete from ") + table);
    }
  }

  void Execute(const std::string& statement) { connection_.Execute(statement); }

  // Ends every other session of the tests' user, as the server does when it
  // goes away (a user may kill its own sessions).
  void KillOtherSessions() {
    auto rows = connection_.Query("select id from information_schema.processlist where id <> connection_id()");
    for (std::size_t i = 0; i < rows.Size(); ++i)
      connection_.Execute("kill connection " + rows.Row(i)[0].value_or("0"));
  }
  std::string Q(std::string_view value) const { return "\"" + connection_.Escape(value) + "\""; }

  // Every row as its fields joined by "|", in the table's order; NULL as "NULL".
  std::vector<std::string> Rows(const std::string& table) {
    auto rows = connection_.Query("select * from " + table);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rows.Size(); ++i) {
      std::string line;
      const auto& row = rows.Row(i);
      for (std::size_t f = 0; f < row.size(); ++f) line += (f ? "|" : "") + row[f].value_or("NULL");
      out.push_back(line);
    }
    return out;
  }

 private:
  TMySQLConnection connection_;
};

// A test against the private database, with its connection values and
// direct table access; skips without the database. A fixture deriving from
// it returns from its own SetUp when IsSkipped().
class MySQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = MySQLTestParams();
    if (!found) GTEST_SKIP() << kNoMySQL;
    params = *found;
    tables.emplace(params);
  }

  TMySQLParams params;
  std::optional<MySQLTables> tables;
};

}  // namespace quelm::test
