// The band-line check and the action vocabulary, without hardware.
#include <gtest/gtest.h>

#include "capture/action_line.h"

#include <string>

#include "support/manual_clock.h"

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
      {"a wait above the cap", "0 0 V 0 W10001 t"},
      {"waits above the line's cap", "0 0 V 0 W10000 W10000 W10000 W1"},
  };
  for (const Case& c : cases) EXPECT_FALSE(ParseActionLine(c.line).has_value()) << c.name;
}

TEST(ActionLine, BandLineFieldsAcceptedAsGiven) {
  for (const char* line : {"S19.2E 11700 h 9750 T", "  S19.2E   11700  r  10600   T  ", "x -1 L +0 T"}) {
    const std::vector<TAction> expected{{K::ToneOn}};
    EXPECT_EQ(Parsed(line), expected) << line;
  }
}

// A card kind's steps that only write down what they were asked, with the
// time of the clock the interpreter waits on.
class TRecordingSteps final : public IActionSteps {
 public:
  explicit TRecordingSteps(test::TManualClock& clock) : clock_(clock) {}
  bool SetTone(bool on) override { return Record(on ? "tone on" : "tone off"); }
  bool SetVoltage(bool high) override { return Record(high ? "18 V" : "13 V"); }
  bool SendBurst(bool burstB) override { return Record(burstB ? "burst B" : "burst A"); }
  bool SendMessage(std::span<const uint8_t> bytes) override {
    std::string text = "message";
    for (uint8_t byte : bytes) text += " " + std::to_string(byte);
    return Record(text);
  }
  std::vector<std::string> Steps;
  std::string FailOn;  // the step that the card fails

 private:
  bool Record(std::string step) {
    Steps.push_back(step + " @" + std::to_string(clock_.Elapsed().count()));
    return step != FailOn;
  }
  test::TManualClock& clock_;
};

TEST(ActionLineRun, EachStepKindReachesTheCardInOrderAndWaitsOnTheClock) {
  test::TManualClock clock;
  TRecordingSteps steps(clock);
  ASSERT_TRUE(RunActionLine("0 0 V 0 v [E0 10 38 F0] W15 A w20 B t V T []", steps, clock));
  const std::vector<std::string> expected{
      "13 V @0",    "message 224 16 56 240 @0", "burst A @15", "burst B @35", "tone off @35", "18 V @35", "tone on @35",
      "message @35"};
  EXPECT_EQ(steps.Steps, expected);
  EXPECT_EQ(clock.Elapsed().count(), 35);
}

TEST(ActionLineRun, AFailedStepOrARefusedLineStopsTheLine) {
  test::TManualClock clock;
  TRecordingSteps failing(clock);
  failing.FailOn = "burst A";
  EXPECT_FALSE(RunActionLine("0 0 V 0 v A W1000 T", failing, clock));
  EXPECT_EQ(failing.Steps.size(), 2u);
  EXPECT_EQ(clock.Elapsed().count(), 0);

  TRecordingSteps refused(clock);
  EXPECT_FALSE(RunActionLine("0 0 V 0 v T x", refused, clock));
  EXPECT_TRUE(refused.Steps.empty());  // nothing runs of a line that is refused
}

TEST(ActionLineRun, AStopEndsAWaitEarlyAndSkipsTheRest) {
  test::TManualClock clock;
  TRecordingSteps steps(clock);
  const auto stop = [&] { return clock.Elapsed().count() >= 100; };
  EXPECT_FALSE(RunActionLine("0 0 V 0 v W5000 T", steps, clock, stop));
  ASSERT_EQ(steps.Steps.size(), 1u);
  EXPECT_LT(clock.Elapsed().count(), 200);
}

}  // namespace
}  // namespace quelm
