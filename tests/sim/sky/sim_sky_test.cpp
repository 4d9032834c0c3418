// The sky file and what a dish with given settings receives from it.
#include <gtest/gtest.h>

#include <stdexcept>

#include "sim/sky/sim_dish.h"
#include "sim/sky/sim_sky.h"

namespace quelm::sim {
namespace {

constexpr const char* kSky = R"(
speed 1.5   # degrees per second
satellite Astra 19.2E switch=1
  transponder 11778 v 27500 a.ts
  transponder 12603 H 22000 /abs/b.ts rate=20000 strength=70 quality=60 snr=9.5
satellite Hotbird 13.0E switch=2 burst=B
  transponder 11766 H 27500 c.ts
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
}

TEST(SimSky, FaultsNameTheirLine) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"transponder 11778 V 27500 a.ts", "line 1: a transponder before any satellite"},
      {"satellite A 19.2E\ntransponder 11778 X 27500 a.ts", "line 2: polarisation"},
      {"satellite A 19.2E switch=5", "line 1: switch inputs are 1 to 4"},
      {"satellite A east", "line 1: not a number for orbit"},
      {"satellite A 19.2E colour=red", "line 1: unknown satellite setting"},
      {"satellite A 19.2E\ntransponder 11778 V 27500 a.ts system=DVB-S2 modulation=16APSK",
       "line 2: unknown transponder setting"},
      {"\n\nspeed 0", "line 3: the speed must be above 0"},
      {"dish", "line 1: unknown or incomplete line"},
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
