// The sky file and what a dish with given settings receives from it.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "sim/sky/sim_dish.h"
#include "sim/sky/sim_sky.h"
#include "support/temp_dir.h"

namespace quelm::sim {
namespace {

constexpr const char* kSky = R"(
speed 1.5   # degrees per second
satellite Astra 19.2E switch=1
  transponder 11778 v 27500 a.ts
  transponder 12603 H 22000 /abs/b.ts rate=20000 strength=70 quality=60 snr=9.5
satellite Hotbird 13.0E switch=2 burst=B
  transponder 11766 H 27500 c.ts inversion=on
satellite Thor 0.8W position=3
  transponder 11216 V 24500 d.ts
satellite Hispasat 30W position=4 lo=10750
  transponder 12000 H 27500 e.ts
)";

TSimSky Sky() { return TSimSky::Parse(kSky, "/sky/"); }

TEST(SimSky, ParsesSatellitesAndTransponders) {
  const TSimSky sky = Sky();
  EXPECT_DOUBLE_EQ(sky.PositionerSpeed, 1.5);
  EXPECT_EQ(sky.InitialSlot, 3);  // the first positioner slot
  ASSERT_EQ(sky.Satellites.size(), 4u);
  EXPECT_EQ(sky.Satellites[0].SwitchInput, 1);
  EXPECT_DOUBLE_EQ(sky.Satellites[2].Orbit, -0.8);
  EXPECT_EQ(sky.Satellites[1].Burst, 'B');
  EXPECT_EQ(sky.Satellites[3].LocalOscillator, 10750);
  const TSkyTransponder& b = sky.Satellites[0].Transponders[1];
  EXPECT_EQ(b.TsFile, "/abs/b.ts");
  EXPECT_EQ(b.BitRate, 20000000);
  EXPECT_EQ(b.Strength, 70);
  EXPECT_EQ(sky.Satellites[0].Transponders[0].TsFile, "/sky/a.ts");
  EXPECT_EQ(sky.Satellites[0].Transponders[0].Polarisation, 'V');
  EXPECT_FALSE(sky.Satellites[0].Transponders[0].Inverted);
  ASSERT_EQ(sky.Satellites[1].Transponders.size(), 1u);
  EXPECT_TRUE(sky.Satellites[1].Transponders[0].Inverted);
}

TEST(SimSky, FaultsNameTheirLine) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"transponder 11778 V 27500 a.ts", "line 1: a transponder before any satellite"},
      {"satellite A 19.2E\ntransponder 11778 X 27500 a.ts", "line 2: polarisation"},
      {"satellite A 19.2E switch=5", "line 1: switch must be 1 to 4"},
      {"satellite A east", "line 1: not a number for orbit"},
      {"satellite A 19.2E colour=red", "line 1: unknown satellite setting"},
      {"\n\nspeed 0", "line 3: speed must be 0.01 to 100"},
      {"satellite A 19.2E\ntransponder 11778 V 27500 a.ts inversion=yes", "line 2: unknown transponder setting"},
      {"satellite A 19.2E\ntransponder 11778 V 27500 a.ts system=DVB-S2 modulation=16APSK",
       "line 2: unknown transponder setting"},
      {"dish", "line 1: unknown or incomplete line"},
      {"satellite 19.2E", "line 1: expected satellite NAME ORBIT"},
      {"satellite A 190E", "line 1: orbit must be -180 to 180"},
      {"satellite A nan", "line 1: orbit must be"},
      {"speed 1e-300", "line 1: not a number for speed"},
      {"speed inf", "line 1: speed must be"},
      {"speed 0.001", "line 1: speed must be 0.01 to 100"},
      {"satellite A 1E\ndish 7", "line 2: no satellite has position 7"},
      {"satellite A 1E lo=-9750", "line 1: lo must be 1 to 30000"},
      {"satellite A 1E position=4294967299", "line 1: position must be 0 to 255"},
      // Numbers that wrapped or overflowed when scaled.
      {"satellite A 1E\ntransponder 11778 V 27500 a.ts rate=18446744073709551", "line 2: rate must be 1 to 1000000"},
      {"satellite A 1E\ntransponder 11778 V 27500 a.ts rate=99999999999999999999999", "line 2: rate must be"},
      {"satellite A 1E\ntransponder 4294978074 V 27500 a.ts", "line 2: frequency must be 1 to 30000"},
      {"satellite A 1E\ntransponder 11778 V -27500 a.ts", "line 2: symbol rate must be"},
      {"satellite A 1E\ntransponder 11778 V 27500 a.ts strength=101", "line 2: strength must be 0 to 100"},
      {"satellite A 1E\ntransponder 11778 V 27500 a.ts snr=1e999", "line 2: not a number for snr"},
  };
  for (const auto& c : cases) {
    try {
      TSimSky::Parse(c.text, "");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(SimSky, SatelliteNamesMayHaveBlanks) {
  const TSimSky sky = TSimSky::Parse("satellite Astra 1KR 19.2E switch=1\nsatellite Thor  5 0.8W\n", "");
  ASSERT_EQ(sky.Satellites.size(), 2u);
  EXPECT_EQ(sky.Satellites[0].Name, "Astra 1KR");
  EXPECT_DOUBLE_EQ(sky.Satellites[0].Orbit, 19.2);
  EXPECT_EQ(sky.Satellites[0].SwitchInput, 1);
  EXPECT_EQ(sky.Satellites[1].Name, "Thor 5");
  EXPECT_DOUBLE_EQ(sky.Satellites[1].Orbit, -0.8);
}

// Files that are not what a sky needs are refused at once, with the sky
// file's path and, for a TS file, its line: none may block the reader or
// feed it without end.
TEST(SimSky, LoadRefusesFilesThatAreNotFiles) {
  test::TempDir dir;
  const std::string sky = dir.Base() + "sky.txt";
  dir.Write("a.ts", std::string(188, 'G'));
  dir.Write("empty.ts", "");
  std::filesystem::create_directory(dir.Path() / "folder.ts");
  std::filesystem::create_directory(dir.Path() / "folder.sky");
  {
    dir.Write("huge.ts", "");
    std::filesystem::resize_file(dir.Path() / "huge.ts", kMaxTsFileBytes + 1);  // sparse
    dir.Write("huge.sky", "");
    std::filesystem::resize_file(dir.Path() / "huge.sky", kMaxSkyFileBytes + 1);
  }
  struct Case {
    const char* name;
    std::string skyFile;  // the file Load is given
    std::string tsFile;   // the TS file the sky names, when skyFile is the written sky
    std::string message;
  };
  std::vector<Case> cases = {
      {"missing sky", dir.Base() + "absent.sky", "", dir.Base() + "absent.sky: no such file"},
      {"folder as sky", dir.Base() + "folder.sky", "", dir.Base() + "folder.sky: a folder, not a file"},
      {"sky too large", dir.Base() + "huge.sky", "", dir.Base() + "huge.sky: larger than 1048576 bytes"},
      {"missing TS", sky, "absent.ts", sky + " line 3: TS file " + dir.Base() + "absent.ts: no such file"},
      {"empty TS", sky, "empty.ts", sky + " line 3: TS file " + dir.Base() + "empty.ts: empty"},
      {"folder as TS", sky, "folder.ts", sky + " line 3: TS file " + dir.Base() + "folder.ts: a folder, not a file"},
      {"TS too large", sky, "huge.ts", sky + " line 3: TS file " + dir.Base() + "huge.ts: larger than"},
  };
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((dir.Base() + "fifo.ts").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir.Base() + "fifo.sky").c_str(), 0600), 0);
  cases.push_back({"FIFO as sky", dir.Base() + "fifo.sky", "", dir.Base() + "fifo.sky: not a regular file"});
  cases.push_back({"FIFO as TS", sky, "fifo.ts", sky + " line 3: TS file " + dir.Base() + "fifo.ts: not a regular"});
  cases.push_back({"device as sky", "/dev/zero", "", "/dev/zero: not a regular file"});
  cases.push_back({"device as TS", sky, "/dev/zero", sky + " line 3: TS file /dev/zero: not a regular file"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("sky.txt",
              "satellite A 19.2E\ntransponder 11778 V 27500 a.ts\ntransponder 12000 V 27500 " + c.tsFile + "\n");
    try {
      TSimSky::Load(c.skyFile);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(SimSky, LoadKeepsOneCopyOfEachTsFile) {
  test::TempDir dir;
  dir.Write("a.ts", std::string(188, 'A'));
  dir.Write("b.ts", std::string(188, 'B'));
  std::filesystem::create_directory(dir.Path() / "sub");
  dir.Write("sky.txt",
            "satellite A 19.2E\ntransponder 11778 V 27500 a.ts\ntransponder 11800 V 27500 ./a.ts\n"
            "transponder 11900 V 27500 sub/../a.ts\ntransponder 12000 V 27500 " +
                dir.Base() + "a.ts\ntransponder 12100 V 27500 b.ts\n");
  const TSimSky sky = TSimSky::Load(dir.Base() + "sky.txt");
  ASSERT_EQ(sky.Satellites.size(), 1u);
  const auto& transponders = sky.Satellites[0].Transponders;
  ASSERT_EQ(transponders.size(), 5u);
  ASSERT_TRUE(transponders[0].Stream);
  ASSERT_TRUE(transponders[4].Stream);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(transponders[i].Stream, transponders[0].Stream) << i;
  EXPECT_NE(transponders[4].Stream, transponders[0].Stream);
  EXPECT_EQ(transponders[0].Stream->front(), 'A');
  EXPECT_EQ(transponders[4].Stream->front(), 'B');
  EXPECT_EQ(transponders[4].Line, 6);
}

TEST(SimSky, ReceivesOnlyWithEverySettingRight) {
  const TSimSky sky = Sky();
  // Astra 11778 V: low band, IF 2028 MHz, 13 V, input 1.
  const TDishView astra{true, false, false, 1, 0, -1};
  const int64_t astraIf = 2028000;
  struct Case {
    const char* name;
    TDishView dish;
    int64_t tunerKHz;
    int64_t symbolRate;
    const char* satellite;  // nullptr: no lock
  };
  auto with = [&](auto change) {
    TDishView dish = astra;
    change(dish);
    return dish;
  };
  const Case cases[] = {
      {"everything right", astra, astraIf, 27500000, "Astra"},
      {"tuner 3 MHz off", astra, astraIf + 3000, 27500000, "Astra"},
      {"tuner 5 MHz off", astra, astraIf + 5000, 27500000, nullptr},
      {"symbol rate 1% off", astra, astraIf, 27225000, "Astra"},
      {"symbol rate 5% off", astra, astraIf, 26125000, nullptr},
      {"LNB off", with([](TDishView& d) { d.Powered = false; }), astraIf, 27500000, nullptr},
      {"18 V", with([](TDishView& d) { d.Volt18 = true; }), astraIf, 27500000, nullptr},
      {"tone on", with([](TDishView& d) { d.Tone = true; }), astraIf, 27500000, nullptr},
      {"tone on, tuned for the high band", with([](TDishView& d) { d.Tone = true; }), 1178000, 27500000, "Astra"},
      {"switch input 2", with([](TDishView& d) { d.SwitchInput = 2; }), astraIf, 27500000, nullptr},
      {"no switch message yet", with([](TDishView& d) { d.SwitchInput = 0; }), astraIf, 27500000, nullptr},
      {"Hotbird needs burst B", {true, true, false, 2, 'A', -1}, 2016000, 27500000, nullptr},
      {"Hotbird with burst B", {true, true, false, 2, 'B', -1}, 2016000, 27500000, "Hotbird"},
      {"Thor at slot 3", {true, false, false, 0, 0, 3}, 1466000, 24500000, "Thor"},
      {"Thor while the dish moves", {true, false, false, 0, 0, -1}, 1466000, 24500000, nullptr},
      {"Hispasat single LO, tone ignored", {true, true, true, 0, 0, 4}, 1250000, 27500000, "Hispasat"},
      // 12603 H on the low band would need an IF of 2853 MHz, beyond the tuner.
      {"IF beyond the tuner", {true, true, false, 1, 0, -1}, 2853000, 22000000, nullptr},
  };
  for (const Case& c : cases) {
    const auto match = sky.Receive(c.dish, c.tunerKHz, c.symbolRate);
    if (c.satellite == nullptr) {
      EXPECT_FALSE(match.has_value()) << c.name;
    } else {
      ASSERT_TRUE(match.has_value()) << c.name;
      EXPECT_EQ(match->Satellite->Name, c.satellite) << c.name;
    }
  }
}

TEST(SimDish, CommittedSwitchAndBurst) {
  const TSimSky sky = Sky();
  TSimDish dish(sky, {});
  const struct {
    std::vector<uint8_t> message;
    int input;
  } cases[] = {
      {{0xE0, 0x10, 0x38, 0xF0}, 1}, {{0xE0, 0x10, 0x38, 0xF4}, 2}, {{0xE0, 0x10, 0x38, 0xF9}, 3},
      {{0xE0, 0x10, 0x38, 0xFE}, 4}, {{0xE0, 0x10, 0x39, 0xF0}, 4},  // uncommitted: ignored
      {{0xE1, 0x11, 0x38, 0xF3}, 1}, {{0x10, 0x38, 0xF4}, 1},        // no framing byte: ignored
  };
  for (const auto& c : cases) {
    dish.Message(c.message, {});
    EXPECT_EQ(dish.SwitchInput(), c.input);
  }
  dish.Burst('B');
  EXPECT_EQ(dish.LastBurst(), 'B');
}

TEST(SimDish, PositionerMovesAtTheSkysSpeed) {
  const TSimSky sky = Sky();  // 1.5 degrees per second; Thor -0.8, Hispasat -30
  const TSimDish::TTime start{};
  TSimDish dish(sky, start);
  EXPECT_EQ(dish.Position(start), 3);
  const std::vector<uint8_t> gotoFour{0xE0, 0x31, 0x6B, 0x04};
  dish.Message(gotoFour, start);
  const auto travel = std::chrono::duration<double>(29.2 / 1.5);
  EXPECT_EQ(dish.Position(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(travel * 0.99)), -1);
  EXPECT_EQ(dish.Position(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(travel * 1.01)), 4);
  // Halting mid-way leaves the dish nowhere.
  const auto later = start + std::chrono::seconds(100);
  dish.Message(std::vector<uint8_t>{0xE0, 0x31, 0x6B, 0x03}, later);
  dish.Message(std::vector<uint8_t>{0xE0, 0x31, 0x60}, later + std::chrono::seconds(1));
  EXPECT_EQ(dish.Position(later + std::chrono::seconds(1000)), -1);
}

}  // namespace
}  // namespace quelm::sim
