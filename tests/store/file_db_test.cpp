#include "store/file_db.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "store/hashutils.h"
#include "support/temp_dir.h"

namespace quelm {
namespace {

std::string Line(const std::string& transponder, int pnr, const std::string& name) {
  return transponder + ":0:" + std::to_string(pnr) + ":100:255:255:256:0:0:deu::0:0:" + name;
}

const TTransponder kAstra{192, 11954, 'H', 27500, 56};
const std::string kAstraText = "192:11954:H:27500";

class FileStore : public ::testing::Test {
 protected:
  FileStore() {
    std::filesystem::create_directories(dir.Path() / "DB" / "Users");
    std::filesystem::create_directories(dir.Path() / "Transponders");
  }
  std::string Db(const std::string& name) const { return dir.Read("DB/" + name); }

  test::TempDir dir;
};

TEST_F(FileStore, SatellitesTextAndRotation) {
  TFileDB store(dir.Base());
  EXPECT_FALSE(store.LoadSatellites(""));

  store.StoreSatellitesText("ignored", "[0008c9a1b2c3]\n;!192,kl\n");
  EXPECT_EQ(store.GetSatellitesText("other"), "[0008c9a1b2c3]\r\n;!192,kl\r\n") << "the whole file, any card";
  ASSERT_TRUE(store.LoadSatellites("0008C9A1B2C3"));
  EXPECT_EQ(store.Satellites()->size(), 1u);

  store.StoreSatellitesText("", "second\r\n");
  store.StoreSatellitesText("", "third");
  EXPECT_EQ(Db("satellites.old"), "second\r\n");
  EXPECT_EQ(Db("satellites.cfg"), "third\r\n");

  // A card without a section, then a missing file that keeps the last result.
  ASSERT_TRUE(store.LoadSatellites("0008c9a1b2c3"));
  EXPECT_TRUE(store.Satellites()->empty());
  store.StoreSatellitesText("", "[0008c9a1b2c3]\r\n;!130,kc");
  ASSERT_TRUE(store.LoadSatellites("0008c9a1b2c3"));
  std::filesystem::remove(dir.Path() / "DB" / "satellites.cfg");
  EXPECT_FALSE(store.LoadSatellites("0008c9a1b2c3"));
  EXPECT_EQ(store.Satellites()->at(0).Position, 130);
  EXPECT_EQ(store.GetSatellitesText(""), "");
}

TEST_F(FileStore, TranspondersAndSatelliteNames) {
  dir.Write("Transponders/0192.ini",
            "[SATTYPE]\r\n1=0192\r\n2=Astra 1KR/1L/1M/1N\r\n"
            "[DVB]\r\n0=8\r\n"
            "1=11954,h,27500\r\n"
            "2=11954,X,27500\r\n"
            "3=11954,H\r\n"
            "4=12188,H,27500,34\r\n"
            "5= 10714 , V , 22000 , 56 \r\n"
            "6=10714,V,22x00\r\n"
            "7=\r\n"
            "9=12000,HH,27500\r\n"
            "1000=12500,V,27500\r\n"
            "999=12603,R,22000,23\r\n");
  dir.Write("Transponders/3300.ini", "[DVB]\r\n1=11000,V,30000\r\n");
  TFileDB store(dir.Base());
  EXPECT_EQ(store.GetSatelliteName(192), "Astra 1KR/1L/1M/1N");
  EXPECT_EQ(store.GetSatelliteName(3300), "");
  EXPECT_EQ(store.GetSatelliteName(130), "");

  TTransponders list = {TTransponder{}};
  store.GetTransponders(192, list);
  EXPECT_EQ(list, (TTransponders{{192, 11954, 'h', 27500, 34},
                                 {192, 12188, 'H', 27500, 34},
                                 {192, 10714, 'V', 22000, 56},
                                 {192, 12603, 'R', 22000, 23}}));
  store.GetTransponders(3300, list);
  EXPECT_EQ(list, (TTransponders{{3300, 11000, 'V', 30000, 34}}));
  store.GetTransponders(5, list);
  EXPECT_TRUE(list.empty());
}

TEST_F(FileStore, ChannelsOfATransponder) {
  const std::string other = Line("192:12188:H:27500", 1, "Other transponder");
  const std::string lower = Line("192:11954:h:27500", 2, "Same transponder, lower case");
  dir.Write("DB/channels.cfg", other + "\n" + lower + "\nnot a channel\n" + Line(kAstraText, 3, "Old") + "\n");
  TFileDB store(dir.Base());
  ASSERT_EQ(store.Channels()->size(), 4u);

  TLines found = {"kept"};
  store.GetTransponderChannels(kAstra, found);
  EXPECT_EQ(found, (TLines{"kept", lower, Line(kAstraText, 3, "Old")}));

  store.ReplaceTransponderChannels(kAstra, {Line(kAstraText, 4, "New A"), Line(kAstraText, 5, "New B")});
  TLines expected = {other, "not a channel", Line(kAstraText, 4, "New A"), Line(kAstraText, 5, "New B")};
  EXPECT_EQ(*store.Channels(), expected);
  EXPECT_EQ(Db("channels.cfg"), other + "\r\nnot a channel\r\n" + Line(kAstraText, 4, "New A") + "\r\n" +
                                    Line(kAstraText, 5, "New B") + "\r\n");

  store.DeleteTransponderChannels(TTransponder{192, 11954, 'h', 27500, 0});
  EXPECT_EQ(*store.Channels(), (TLines{other, "not a channel"}));
  EXPECT_EQ(Db("channels.cfg"), other + "\r\nnot a channel\r\n");
}

TEST_F(FileStore, ChannelReloadsAndReadFailures) {
  TFileDB store(dir.Base());
  EXPECT_TRUE(store.Channels()->empty()) << "no channels file: empty cache";
  dir.Write("DB/channels.cfg", Line(kAstraText, 1, "A") + "\r\n");
  store.LoadChannels();
  EXPECT_EQ(store.Channels()->size(), 1u);
  std::filesystem::remove(dir.Path() / "DB" / "channels.cfg");
  store.LoadChannels();
  EXPECT_EQ(store.Channels()->size(), 1u) << "a missing file keeps the cache";
}

TEST_F(FileStore, UpdateChannelReplacesTheSameChannelOnly) {
  const std::string a = Line(kAstraText, 1, "A");
  const std::string lowerPol = Line("192:11954:h:27500", 1, "A");
  dir.Write("DB/channels.cfg", lowerPol + "\n" + a + "\n");
  TFileDB store(dir.Base());
  store.UpdateChannel(Line(kAstraText, 1, "A renamed"));
  EXPECT_EQ(*store.Channels(), (TLines{lowerPol, Line(kAstraText, 1, "A renamed")}))
      << "the polarisation letter must match exactly";

  dir.Write("DB/channels.cfg", a + "\n");  // LF only: the rewrite shows as CR LF
  store.UpdateChannel(Line(kAstraText, 9, "not stored"));
  EXPECT_EQ(Db("channels.cfg"), a + "\r\n");
  store.UpdateChannel("garbage");
  EXPECT_EQ(Db("channels.cfg"), a + "\r\n");
}

TEST_F(FileStore, ProtectionNeedsAnExistingFile) {
  TFileDB store(dir.Base());
  const std::string key = "192,11954,H,27500,28006,100,255,255,256";
  store.SetProtection(key, 1234);
  EXPECT_FALSE(dir.Exists("DB/protection.cfg"));
  EXPECT_EQ(store.GetProtection(key), 0);

  dir.Write("DB/protection.cfg", "other=5\r\n" + key + "=77\r\nbad=x\r\n");
  EXPECT_EQ(store.GetProtection(key), 77);
  store.SetProtection("192,11954,h,27500,28006,100,255,255,256", 1234);  // keys compare without case
  EXPECT_EQ(store.GetProtection(key), 1234);
  store.SetProtection("new", 0);
  EXPECT_EQ(Db("protection.cfg"), "other=5\r\n192,11954,h,27500,28006,100,255,255,256=1234\r\nbad=x\r\nnew=0\r\n");
  EXPECT_EQ(store.GetProtection("new"), 0);
  EXPECT_EQ(store.GetProtection("bad"), 0);
  EXPECT_EQ(store.GetProtection("missing"), 0);
}

TEST_F(FileStore, UsersLoginAndPreferences) {
  TFileDB store(dir.Base());
  EXPECT_EQ(store.CheckLogin("alice", "secret"), -1) << "no user file";
  store.SetUser("alice", Sha1Hex("secret"), 2);
  store.SetUser("bob", Sha1Hex("pw"), 1);
  store.SetUser("carol", Sha1Hex("x"), -2);
  store.SetUser("alice", Sha1Hex("changed"), 0);  // replaces the whole section

  struct Case {
    const char* user;
    const char* password;
    int rights;
  } cases[] = {
      {"alice", "changed", 0}, {"ALICE", " changed\t", 0}, {"alice", "secret", -1},
      {"bob", "pw", 1},        {"carol", "x", -2},         {"dave", "pw", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(store.CheckLogin(c.user, c.password), c.rights) << c.user << "/" << c.password;

  TLines users = {"stale"};
  store.ListUsers(users);
  EXPECT_EQ(users, (TLines{"bob", "carol", "alice"}));

  store.SetUserPreferences("bob", "a=1\nb=\"2\\\"");
  EXPECT_EQ(store.GetUserPreferences("bob"), "a=1\r\nb=\"2\\\"\r\n");
  EXPECT_EQ(store.GetUserPreferences("Bob"), "a=1\r\nb=\"2\\\"\r\n") << "user names ignore case everywhere";
  EXPECT_EQ(store.GetUserPreferences("nobody"), "");
  store.DeleteUser("BOB");
  EXPECT_EQ(store.CheckLogin("bob", "pw"), -1);
  EXPECT_FALSE(dir.Exists("DB/Users/bob.cfg"));
  store.ListUsers(users);
  EXPECT_EQ(users, (TLines{"carol", "alice"}));
  store.DeleteUser("nobody");  // nothing to erase is no failure
}

TEST_F(FileStore, RightsValuesAsWritten) {
  const std::string hash = Sha1Hex("pw");
  dir.Write("DB/simple_auth.cfg",
            "[hex]\r\n" + hash + "=0x2\r\n[bad]\r\n" + hash + "=two\r\n[blank]\r\n" + hash + "=\r\n");
  TFileDB store(dir.Base());
  EXPECT_EQ(store.CheckLogin("hex", "pw"), 2);
  EXPECT_EQ(store.CheckLogin("bad", "pw"), -1);
  EXPECT_EQ(store.CheckLogin("blank", "pw"), -1);
}

TEST_F(FileStore, UserWritesReportFailures) {
  std::filesystem::remove_all(dir.Path() / "DB");
  TFileDB store(dir.Base());
  const std::string message = "Unable to write to " + dir.Base() + "DB/simple_auth.cfg";
  try {
    store.SetUser("alice", Sha1Hex("pw"), 2);
    FAIL() << "SetUser without DB/ must raise";
  } catch (const EStoreError& e) {
    EXPECT_EQ(e.what(), message);
  }
  EXPECT_THROW(store.DeleteUser("alice"), EStoreError);

  // A name that would break the INI structure is refused, and nothing is lost.
  std::filesystem::create_directories(dir.Path() / "DB");
  store.SetUser("alice", Sha1Hex("pw"), 2);
  const std::string before = Db("simple_auth.cfg");
  EXPECT_THROW(store.SetUser("x]\r\n[alice", Sha1Hex("evil"), 2), EStoreError);
  EXPECT_EQ(Db("simple_auth.cfg"), before);
  EXPECT_EQ(store.CheckLogin("alice", "evil"), -1);
}

TEST_F(FileStore, UnsafeUserNamesNeverReachTheFileSystem) {
  dir.Write("DB/secret.cfg", "do not read\r\n");
  dir.Write("outside.cfg", "do not delete\r\n");
  TFileDB store(dir.Base());
  const std::string names[] = {"",     "../secret", "..",           "a/b", "..\\secret", "a\\b", std::string("a\0b", 3),
                               "a\nb", "tab\there", "../../outside"};
  for (const auto& name : names) {
    EXPECT_FALSE(IsSafeUserFileName(name)) << name;
    EXPECT_EQ(store.GetUserPreferences(name), "") << name;
    store.SetUserPreferences(name, "overwritten");
    try {
      store.DeleteUser(name);
    } catch (const EStoreError&) {
      // Refused by the user file; the preference files are what matter here.
    }
  }
  EXPECT_EQ(dir.Read("DB/secret.cfg"), "do not read\r\n");
  EXPECT_EQ(dir.Read("outside.cfg"), "do not delete\r\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path() / "DB" / "Users"), {}), 0);
  for (const auto& name : {"alice", "Émile", "a.b", "o'brien", "x y"}) EXPECT_TRUE(IsSafeUserFileName(name)) << name;
}

// File size limits (RLIMIT_FSIZE) are POSIX only.
#ifndef _WIN32
TEST_F(FileStore, AFailedChannelWriteLeavesTheFileWhole) {
  const std::string old = Line(kAstraText, 1, "Old") + "\r\n";
  dir.Write("DB/channels.cfg", old);
  TFileDB store(dir.Base());
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  tiny.rlim_cur = old.size() + 10;  // room for part of the new text only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // Neither the channels nor the satellites text: the failure is reported and
  // the cache keeps what the file holds.
  EXPECT_THROW(
      store.ReplaceTransponderChannels(kAstra, {Line(kAstraText, 2, "New one"), Line(kAstraText, 3, "New two")}),
      EStoreError);
  EXPECT_THROW(store.StoreSatellitesText("", std::string(old.size() + 20, ';')), EStoreError);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(Db("channels.cfg"), old);
  EXPECT_EQ(*store.Channels(), TLines{Line(kAstraText, 1, "Old")});
  EXPECT_FALSE(dir.Exists("DB/satellites.cfg"));
}
#endif

// Servers of several cards share one DB/ folder; each one's changes survive
// the others' read-modify-write.
TEST_F(FileStore, StoresSharingAFolderKeepEachOthersChanges) {
  TFileDB first(dir.Base()), second(dir.Base());
  const TTransponder other{130, 11034, 'V', 27500, 34};
  auto writer = [](TFileDB& store, const std::string& prefix, const TTransponder& transponder,
                   const std::string& transponderText) {
    for (int i = 0; i < 50; ++i) {
      store.SetUser(prefix + std::to_string(i), Sha1Hex("pw"), 1);
      store.ReplaceTransponderChannels(transponder, {Line(transponderText, i, prefix)});
    }
  };
  std::thread a([&] { writer(first, "a", kAstra, kAstraText); });
  std::thread b([&] { writer(second, "b", other, "130:11034:V:27500"); });
  a.join();
  b.join();
  TLines users;
  first.ListUsers(users);
  EXPECT_EQ(users.size(), 100u);
  first.LoadChannels();
  EXPECT_EQ(first.Channels()->size(), 2u) << "one channel of each transponder";
}

TEST_F(FileStore, ConcurrentReadersSeeWholeLists) {
  TFileDB store(dir.Base());
  store.StoreSatellitesText("", ";!192,kl\r\n;!130,kc");
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto channels = store.Channels();
      if (channels->size() % 10 != 0) ++torn;  // the writer always stores ten lines
      int32_t lo = 0;
      std::string actions;
      if (store.FindBand(192, 12000, 'V', lo, actions) && lo != 10600) ++torn;
    }
  });
  std::thread loader([&] {
    while (!stop) {
      store.LoadSatellites("");
      store.LoadChannels();
    }
  });
  for (int round = 0; round < 50; ++round) {
    TLines lines;
    for (int i = 0; i < 10; ++i) lines.push_back(Line(kAstraText, round * 10 + i, "C"));
    store.ReplaceTransponderChannels(kAstra, lines);
    TLines mine;
    store.GetTransponderChannels(kAstra, mine);
    EXPECT_EQ(mine.size(), 10u);
  }
  stop = true;
  reader.join();
  loader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace quelm
