// The band-line check and the action vocabulary, without hardware.
#include <gtest/gtest.h>

#include "capture/action_line.h"

namespace quelm {
namespace {

using K = TActionKind;

std::vector<TAction> Parsed(std::string_view line) {
  const auto actions = ParseActionLine(line);
  EXPECT_TRUE(actions.has_value()) << "refused: " << line;
  return actions.value_or(std::vector<TAction>{});
}

TEST(ActionLine, SingleCharacterTokensIgnoreTheirRest) {
  const std::vector<TAction> expected{{K::ToneOff}, {K::ToneOn}, {K::Voltage13}, {K::Voltage18}, {K::BurstA},
                                      {K::BurstA},  {K::BurstB}, {K::BurstB},    {K::Voltage18}, {K::ToneOn}};
  EXPECT_EQ(Parsed("0 0 V 0 t T v V A a B b Vxyz Tone"), expected);
}

TEST(ActionLine, EmptyActionTextGivesNoActions) {
  EXPECT_TRUE(Parsed("0 0 V 0 ").empty());
  EXPECT_TRUE(Parsed("0 0 V 0").empty());
}

TEST(ActionLine, WaitsTakeAPositiveDecimalCountAndSkipTheRest) {
  const std::vector<TAction> expected{{K::Wait, 15}, {K::Wait, 2000}, {K::ToneOff}};
  // W alone, W0, W-3, Wx and a count past 32 bits are skipped, not refused.
  EXPECT_EQ(Parsed("0 0 V 0 W15 w2000 W W0 W-3 Wx W99999999999 t"), expected);
}

TEST(ActionLine, ExampleFromTheBandTable) {
  const std::vector<TAction> expected{
      {K::Diseqc, 0, {0xE0, 0x10, 0x38, 0xF0}}, {K::Wait, 15}, {K::BurstA}, {K::Wait, 15}, {K::ToneOff}};
  EXPECT_EQ(Parsed("0 0 V 0 [E0 10 38 F0] W15 A W15 t"), expected);
}

TEST(ActionLine, ByteListForms) {
  struct Case {
    const char* actions;
    std::vector<std::vector<uint8_t>> messages;
  };
  const Case cases[] = {
      {"[E0 10 38 F0]", {{0xE0, 0x10, 0x38, 0xF0}}},
      {"[ E0 10 38 F0 ]", {{0xE0, 0x10, 0x38, 0xF0}}},
      {"[E0 10 38 F0 ]", {{0xE0, 0x10, 0x38, 0xF0}}},
      {"[ e0 10 38 f0]", {{0xE0, 0x10, 0x38, 0xF0}}},
      {"[E0 10 38 F0", {{0xE0, 0x10, 0x38, 0xF0}}},  // closed by the end of the line
      {"[E0 31 6B 1A]  [E1 00]", {{0xE0, 0x31, 0x6B, 0x1A}, {0xE1, 0x00}}},
      {"[E0]", {{0xE0}}},
      {"[01 02 03 04 05 06]", {{1, 2, 3, 4, 5, 6}}},
      {"[]", {{}}},
      {"[ ]", {{}}},
  };
  for (const Case& c : cases) {
    const std::string line = std::string("0 0 V 0 ") + c.actions;
    std::vector<std::vector<uint8_t>> messages;
    for (const TAction& action : Parsed(line)) {
      EXPECT_EQ(action.Kind, K::Diseqc) << line;
      messages.push_back(action.Bytes);
    }
    EXPECT_EQ(messages, c.messages) << line;
  }
}

TEST(ActionLine, RefusedLines) {
  struct Case {
    const char* name;
    const char* line;
  };
  const Case cases[] = {
      {"seven bytes", "0 0 V 0 [01 02 03 04 05 06 07]"},
      {"one digit byte", "0 0 V 0 [E0 E]"},
      {"non-hex byte", "0 0 V 0 [E0 1G]"},
      {"three characters not closing", "0 0 V 0 [E0 10x]"},
      {"four characters", "0 0 V 0 [E0 1000]"},
      {"a wait inside a list", "0 0 V 0 [E0 10 W15"},
      {"closing bracket alone", "0 0 V 0 ] t"},
      {"unknown token", "0 0 V 0 t x"},
      {"digit token", "0 0 V 0 18"},
      {"switch frequency not a number", "S19.2E 11700x V 9750 t"},
      {"LO frequency not a number", "S19.2E 11700 V LO t"},
      {"missing LO frequency", "S19.2E 11700 V"},
      {"polarisation of two letters", "S19.2E 11700 VV 9750 t"},
      {"polarisation not a plane", "S19.2E 11700 X 9750 t"},
      {"double sign", "S19.2E +-11700 V 9750 t"},
  };
  for (const Case& c : cases) EXPECT_FALSE(ParseActionLine(c.line).has_value()) << c.name;
}

TEST(ActionLine, BandLineFieldsAcceptedAsGiven) {
  for (const char* line : {"S19.2E 11700 h 9750 T", "  S19.2E   11700  r  10600   T  ", "x -1 L +0 T"}) {
    const std::vector<TAction> expected{{K::ToneOn}};
    EXPECT_EQ(Parsed(line), expected) << line;
  }
}

}  // namespace
}  // namespace quelm
