// The behaviour both stores share, run against each, and side by side the
// few points where they differ by design.

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/file_db.h"
#include "store/hashutils.h"
#include "support/mysql_test_env.h"
#include "support/temp_dir.h"

namespace quelm {
namespace {

std::string Line(const std::string& transponder, int pnr, const std::string& name) {
  return transponder + ":0:" + std::to_string(pnr) + ":100:255:255:256:0:0:deu::0:0:" + name;
}

const TTransponder kAstra{192, 11954, 'H', 27500, 0};
const TTransponder kAstraLower{192, 11954, 'h', 27500, 0};
const TTransponder kHotbird{130, 11766, 'V', 27500, 0};
const std::string kAstraText = "192:11954:H:27500";
const std::string kHotbirdText = "130:11766:V:27500";

// Where a store keeps its data, and what the operator prepares beside it.
class Bench {
 public:
  virtual ~Bench() = default;
  virtual std::unique_ptr<TBaseDB> Open() = 0;
  // A position's name and transponders; the stores only read these.
  virtual void AddSatellite(uint16_t position, const std::string& name, const TTransponders& list) = 0;
};

class FileBench : public Bench {
 public:
  FileBench() {
    std::filesystem::create_directories(dir_.Path() / "DB" / "Users");
    std::filesystem::create_directories(dir_.Path() / "Transponders");
    dir_.Write("DB/protection.cfg", "");  // the file store only writes an existing file
  }
  std::unique_ptr<TBaseDB> Open() override { return std::make_unique<TFileDB>(dir_.Base()); }
  void AddSatellite(uint16_t position, const std::string& name, const TTransponders& list) override {
    std::string text = "[SATTYPE]\r\n2=" + name + "\r\n[DVB]\r\n0=" + std::to_string(list.size()) + "\r\n";
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& t = list[i];
      text += fmt::format("{}={},{},{},{}\r\n", i + 1, t.Frequency, t.Polarisation, t.SymbolRate, t.Fec);
    }
    dir_.Write(fmt::format("Transponders/{:04d}.ini", position), text);
  }

 private:
  test::TempDir dir_;
};

class MySQLBench : public Bench {
 public:
  explicit MySQLBench(TMySQLParams params) : params_(std::move(params)), tables_(params_) { tables_.ClearAll(); }
  std::unique_ptr<TBaseDB> Open() override { return test::OpenMySQLStore(params_); }
  void AddSatellite(uint16_t position, const std::string& name, const TTransponders& list) override {
    tables_.Execute(fmt::format("insert into satellite_names values({}, {})", position, tables_.Q(name)));
    for (const auto& t : list) {
      tables_.Execute(fmt::format("insert into transponders values({}, {}, \"{}\", {}, {})", t.Satellite, t.Frequency,
                                  t.Polarisation, t.SymbolRate, t.Fec));
    }
  }

 private:
  TMySQLParams params_;
  test::MySQLTables tables_;
};

struct StoreKind {
  std::string name;
  bool satellitesPerCard;        // one satellites text per card, not the whole file
  bool polarisationCaseMatters;  // channels found by the exact transponder key
  bool needsMySQL;
};

void PrintTo(const StoreKind& kind, std::ostream* out) { *out << kind.name; }

const StoreKind kFile{"File", false, false, false};
const StoreKind kMySQL{"MySQL", true, true, true};

class StoreContract : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam().needsMySQL) {
      auto params = test::MySQLTestParams();
      if (!params) GTEST_SKIP() << test::kNoMySQL;
      bench = std::make_unique<MySQLBench>(*params);
    } else {
      bench = std::make_unique<FileBench>();
    }
    store = bench->Open();
  }
  TLines ChannelsOf(const TTransponder& transponder) {
    TLines lines;
    store->GetTransponderChannels(transponder, lines);
    return lines;
  }
  // The channels a newly opened store loads, in sorted order: the stores
  // may keep them in different orders after an update.
  TLines ReopenedChannels() {
    TLines lines = *bench->Open()->Channels();
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  std::unique_ptr<Bench> bench;
  std::unique_ptr<TBaseDB> store;
};

TEST_P(StoreContract, SatelliteNamesAndTransponders) {
  const TTransponders astra = {{192, 11954, 'H', 27500, 34}, {192, 10714, 'v', 22000, 56}};
  bench->AddSatellite(192, "Astra 1KR/1L", astra);
  EXPECT_EQ(store->GetSatelliteName(192), "Astra 1KR/1L");
  EXPECT_EQ(store->GetSatelliteName(130), "");

  TTransponders list = {TTransponder{}};
  store->GetTransponders(192, list);
  EXPECT_EQ(list, astra);
  store->GetTransponders(130, list);
  EXPECT_TRUE(list.empty()) << "the array is emptied first";
}

TEST_P(StoreContract, ChannelsOfATransponderAreReplacedAndKept) {
  const std::string a = Line(kAstraText, 1, "A");
  const std::string b = Line(kAstraText, 2, "B");
  const std::string other = Line(kHotbirdText, 3, "Other");
  store->ReplaceTransponderChannels(kHotbird, {other});
  store->ReplaceTransponderChannels(kAstra, {a, b});
  EXPECT_EQ(*store->Channels(), (TLines{other, a, b}));

  TLines found = {"kept"};
  store->GetTransponderChannels(kAstra, found);
  EXPECT_EQ(found, (TLines{"kept", a, b})) << "appends, in stored order";
  EXPECT_EQ(*bench->Open()->Channels(), (TLines{other, a, b})) << "a new store loads them at once";

  const std::string c = Line(kAstraText, 4, "C");
  store->ReplaceTransponderChannels(kAstra, {c});
  EXPECT_EQ(ChannelsOf(kAstra), TLines{c});
  EXPECT_EQ(ChannelsOf(kHotbird), TLines{other});

  store->DeleteTransponderChannels(kAstra);
  EXPECT_TRUE(ChannelsOf(kAstra).empty());
  EXPECT_EQ(*store->Channels(), TLines{other});
  EXPECT_EQ(ReopenedChannels(), TLines{other});
}

TEST_P(StoreContract, UpdateChannelReplacesOnlyTheSameChannel) {
  const std::string lowerPol = Line("192:11954:h:27500", 1, "A lower");
  const std::string a = Line(kAstraText, 1, "A");
  const std::string b = Line(kAstraText, 2, "B");
  store->ReplaceTransponderChannels(kAstra, {lowerPol, a, b});

  const std::string renamed = Line(kAstraText, 1, "A renamed");
  store->UpdateChannel(renamed);
  EXPECT_EQ(*store->Channels(), (TLines{lowerPol, renamed, b})) << "exact polarisation letter, same key";
  TLines expected = {lowerPol, renamed, b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ReopenedChannels(), expected);

  for (const auto& unknown : {Line(kAstraText, 9, "not stored"), std::string("garbage")}) {
    store->UpdateChannel(unknown);
    EXPECT_EQ(ReopenedChannels(), expected) << unknown;
  }
}

TEST_P(StoreContract, ProtectionPins) {
  const std::string key = "192,11954,H,27500,28006,100,255,255,256";
  const std::string other = "130,11766,V,27500,1,100,255,255,256";
  EXPECT_EQ(store->GetProtection(key), 0);
  store->SetProtection(key, 1234);
  store->SetProtection(other, 5);
  EXPECT_EQ(store->GetProtection(key), 1234);
  store->SetProtection("192,11954,h,27500,28006,100,255,255,256", 77);
  EXPECT_EQ(store->GetProtection(key), 77) << "keys compare without regard to letter case";
  store->SetProtection(key, 0);
  EXPECT_EQ(store->GetProtection(key), 0);
  EXPECT_EQ(store->GetProtection(other), 5);
}

TEST_P(StoreContract, UsersAndLogin) {
  EXPECT_EQ(store->CheckLogin("alice", "secret"), -1);
  store->SetUser("alice", Sha1Hex("secret"), 2);
  store->SetUser("bob", Sha1Hex("pw"), 1);
  store->SetUser("carol", Sha1Hex("x"), -2);
  store->SetUser("alice", Sha1Hex("changed"), 0);  // replaces hash and rights

  struct Case {
    const char* user;
    const char* password;
    int rights;
  } cases[] = {
      {"alice", "changed", 0}, {"ALICE", " changed\t", 0}, {"alice", "secret", -1}, {"bob", "pw", 1},
      {"bob", "PW", -1},       {"carol", "x", -2},         {"dave", "pw", -1},      {"", "", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(store->CheckLogin(c.user, c.password), c.rights) << c.user << "/" << c.password;

  // The order differs: file order, or the order the database returns.
  const auto listed = [&] {
    TLines users = {"stale"};
    store->ListUsers(users);
    std::sort(users.begin(), users.end());
    return users;
  };
  EXPECT_EQ(listed(), (TLines{"alice", "bob", "carol"}));
  store->DeleteUser("BOB");
  store->DeleteUser("nobody");
  EXPECT_EQ(listed(), (TLines{"alice", "carol"}));
  EXPECT_EQ(store->CheckLogin("bob", "pw"), -1);
}

TEST_P(StoreContract, PreferencesFollowTheirUser) {
  const std::string text = "volume=7\r\nlast=\"192\\11954\"\r\n";
  store->SetUser("bob", Sha1Hex("pw"), 1);
  EXPECT_EQ(store->GetUserPreferences("bob"), "");
  store->SetUserPreferences("bob", "old\r\n");
  store->SetUserPreferences("bob", text);
  store->SetUserPreferences("carol", "hers\r\n");
  EXPECT_EQ(store->GetUserPreferences("bob"), text);
  EXPECT_EQ(store->GetUserPreferences("Bob"), text) << "user names ignore case";
  store->DeleteUser("bob");
  EXPECT_EQ(store->GetUserPreferences("bob"), "");
  EXPECT_EQ(store->GetUserPreferences("carol"), "hers\r\n");
}

TEST_P(StoreContract, SatellitesOfACard) {
  const std::string text = "[0008c9a1b2c3]\r\n;!192,kl,S1\r\n130 11700 V 9750 v t\r\n";
  store->StoreSatellitesText("0008c9a1b2c3", text);
  EXPECT_EQ(store->GetSatellitesText("0008c9a1b2c3"), text);
  ASSERT_TRUE(store->LoadSatellites("0008C9A1B2C3"));
  auto satellites = store->Satellites();
  ASSERT_EQ(satellites->size(), 2u);
  EXPECT_EQ(satellites->at(0).Position, 192);
  EXPECT_EQ(satellites->at(0).Bands.size(), 4u);
  EXPECT_EQ(satellites->at(1), (TSatellite{130, {TBand{11700, 'V', 9750, "v t"}}}));
}

// Where the stores differ by design.

TEST_P(StoreContract, SatellitesTextIsTheWholeFileOrOneCard) {
  const std::string first = "[0008c9a1b2c3]\r\n;!192,kl\r\n";
  const std::string second = "[0008c9a1b2c4]\r\n;!130,kl\r\n";
  store->StoreSatellitesText("0008c9a1b2c3", first);
  store->StoreSatellitesText("0008c9a1b2c4", second);
  const bool perCard = GetParam().satellitesPerCard;
  EXPECT_EQ(store->GetSatellitesText("0008c9a1b2c3"), perCard ? first : second);
  EXPECT_EQ(store->GetSatellitesText("0008c9a1b2c4"), second);
  EXPECT_EQ(store->GetSatellitesText("00000000beef"), perCard ? "" : second);
}

TEST_P(StoreContract, PolarisationCaseInTransponderMatching) {
  const std::string a = Line(kAstraText, 1, "A");
  store->ReplaceTransponderChannels(kAstra, {a});
  const bool exact = GetParam().polarisationCaseMatters;
  EXPECT_EQ(ChannelsOf(kAstraLower), exact ? TLines{} : TLines{a});
  store->DeleteTransponderChannels(kAstraLower);
  EXPECT_EQ(ChannelsOf(kAstra), exact ? TLines{a} : TLines{});
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::Values(kFile, kMySQL),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quelm
