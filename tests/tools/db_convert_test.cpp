// quelm_db_convert run as a program on a prepared file store.

#include <algorithm>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "store/hashutils.h"
#include "support/child_process.h"
#include "support/mysql_test_env.h"
#include "support/temp_dir.h"

namespace quelm {
namespace {

struct Outcome {
  int status = -1;
  std::string errors;
};

// Runs the converter with one argument, in `folder` (its log rotation acts
// on the current directory).
Outcome Convert(const test::TempDir& folder, const std::string& argument) {
  Outcome outcome;
  test::TChildOptions options;
  options.WorkingFolder = folder.Path().string();
  test::TChildProcess converter(QUELM_DB_CONVERT, {argument}, options);
  if (const auto status = converter.Wait(std::chrono::minutes(2))) outcome.status = *status;
  outcome.errors = converter.Error();
  return outcome;
}

const std::string kLineA = "192:11954:H:27500:0:1:100:255:255:256:0:0:deu::0:0:Das \"Erste\"";
const std::string kLineB = "3300:10872:H:25000:0:2:100:255:0:256:0:0:nor::0:0:NRK";
const std::string kHashA = Sha1Hex("alice-pw");
const std::string kHashB = Sha1Hex("bob-pw");

// What the prepared files become, table by table.
const std::map<std::string, std::vector<std::string>> kCopied = {
    {"transponders", {"192|11954|H|27500|34", "192|10714|v|22000|34", "3300|10872|H|25000|56"}},
    {"satellite_names", {"192|Astra \"19.2\" \\", "3300|Thor"}},
    {"simple_auth", {"alice|" + kHashA + "|2", "bob|" + kHashB + "|0x1"}},
    {"channels", {"192|11954H27500@0192|" + kLineA, "3300|10872H25000@3300|" + kLineB}},
    {"satellites",
     {"0008c9a1b2c3|;!192,kl\r\n130 11700 V 9750 v t\r\n[0008c9a1b2c4] \r\n", "0008c9a1b2c4|;!130,kc\r\n",
      "0008c9a1b2c3|again\r\n"}},
    {"protection", {"K1|1234", "K2|0", "k1|1234", "K3|0", "|0"}},
    {"user_pref", {"alice|x\r\n", "bob|a=1\r\nb=2\r\n"}},
};

// One row per table that only a copy of that table removes.
const std::map<std::string, std::string> kSentinels = {
    {"transponders", "1, 1, \"H\", 1, 1"},         {"satellite_names", "1, \"sentinel\""},
    {"simple_auth", "\"sentinel\", \"h\", \"1\""}, {"channels", "1, \"sentinel\", \"sentinel\""},
    {"satellites", "\"sentinel\", \"b\""},         {"protection", "\"sentinel\", 1"},
    {"user_pref", "\"sentinel\", \"p\""},
};

class Converter : public test::MySQLTest {
 protected:
  void SetUp() override {
    MySQLTest::SetUp();
    if (IsSkipped()) return;
    std::filesystem::create_directories(files.Path() / "DB" / "Users");
    std::filesystem::create_directories(files.Path() / "Transponders");
    files.Write("Transponders/0192.ini",
                "[SATTYPE]\r\n2=Astra \"19.2\" \\\r\n"
                "[DVB]\r\n0=3\r\n1=11954,H,27500,34\r\n2=10714,v,22000\r\n3=bad\r\n");
    files.Write("Transponders/3300.ini", "[SATTYPE]\r\n2=Thor\r\n[DVB]\r\n1=10872,H,25000,56\r\n");
    files.Write("Transponders/0130.ini", "[SATTYPE]\r\n2=No transponders\r\n");
    files.Write("DB/simple_auth.cfg", "[alice]\r\n" + kHashA + "=2\r\n[bob]\r\n" + kHashB + "=0x1\r\n");
    files.Write("DB/channels.cfg", kLineA + "\r\nnot:a:channel\r\n" + kLineB + "\r\n");
    files.Write("DB/satellites.cfg",
                "before any header\r\n[0008c9a1b2c3]\r\n;!192,kl\r\n[0008c9a1b2c3]\r\n130 11700 V 9750 v t\r\n"
                "[0008c9a1b2c4] \r\n[0008c9a1b2c4]\r\n;!130,kc\r\n[0008c9a1b2c3]\r\nagain\r\n");
    files.Write("DB/protection.cfg", "K1=1234\r\nK2=0\r\nk1=99\r\nK3=abc\r\nno name\r\n");
    files.Write("DB/Users/bob.cfg", "a=1\nb=2");
    files.Write("DB/Users/alice.cfg", "x\r\n");
    files.Write("DB/Users/notes.txt", "not a user\r\n");
  }

  std::string Connection() const {
    return "mysqlhost=" + params.Host + ",mysqldb=" + params.Database + ",mysqllogin=" + params.User +
           ",mysqlpass=" + params.Password;
  }
  void FillSentinels() {
    tables->ClearAll();
    for (const auto& [table, values] : kSentinels) tables->Execute("insert into " + table + " values(" + values + ")");
  }
  std::vector<std::string> SentinelRow(const std::string& table) {
    std::string row = kSentinels.at(table);
    std::erase(row, '"');
    for (std::size_t at; (at = row.find(", ")) != std::string::npos;) row.replace(at, 2, "|");
    return {row};
  }

  test::TempDir files;
  test::TempDir work;
};

TEST_F(Converter, EachWordCopiesExactlyItsTables) {
  struct Case {
    std::string words;
    std::vector<std::string> copied;
  } cases[] = {
      {"transponders", {"transponders", "satellite_names"}},
      {"users", {"simple_auth"}},
      {"channels", {"channels"}},
      {"satellites", {"satellites"}},
      {"protection", {"protection"}},
      {"user_pref", {"user_pref"}},
      {"USER_PREF,users", {"user_pref", "simple_auth"}},
      {"all", {"transponders", "satellite_names", "simple_auth", "channels", "satellites", "protection", "user_pref"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("words: " + c.words);
    FillSentinels();
    Outcome outcome = Convert(work, "db=mysql," + Connection() + ",basepath=" + files.Base() + "," + c.words);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.errors, "");
    for (const auto& [table, rows] : kCopied) {
      bool copied = std::find(c.copied.begin(), c.copied.end(), table) != c.copied.end();
      EXPECT_EQ(tables->Rows(table), copied ? rows : SentinelRow(table)) << table;
    }
  }
}

TEST_F(Converter, MissingFilesEmptyTheSelectedTables) {
  FillSentinels();
  test::TempDir empty;
  Outcome outcome = Convert(work, "db=mysql," + Connection() + ",basepath=" + empty.Base() + ",all");
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  for (const auto& [table, rows] : kCopied) EXPECT_TRUE(tables->Rows(table).empty()) << table;
}

TEST_F(Converter, NothingHappensWithoutTheMySQLStore) {
  for (const std::string store : {"", "db=MySQL,", "db=file,"}) {
    SCOPED_TRACE(store);
    FillSentinels();
    Outcome outcome = Convert(work, store + Connection() + ",basepath=" + files.Base() + ",all");
    EXPECT_EQ(outcome.status, 0);
    for (const auto& [table, rows] : kCopied) EXPECT_EQ(tables->Rows(table), SentinelRow(table)) << table;
  }
}

TEST_F(Converter, AFailedConnectionIsReportedAndCopiesNothing) {
  FillSentinels();
  Outcome outcome = Convert(work, "db=mysql," + Connection() + "x,basepath=" + files.Base() + ",all");
  EXPECT_NE(outcome.status, 0);
  EXPECT_NE(outcome.errors.find("Unable to initialize MySql connection"), std::string::npos) << outcome.errors;
  for (const auto& [table, rows] : kCopied) EXPECT_EQ(tables->Rows(table), SentinelRow(table)) << table;
}

}  // namespace
}  // namespace quelm
