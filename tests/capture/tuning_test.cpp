// The tuning outline the real card kinds share: positioner timing, the lock
// wait's end and the messages, on a kind whose lock the test decides.
#include "capture/tuning.h"

#include <atomic>

#include "capture/capture_support.h"
#include "support/manual_clock.h"

namespace quelm {
namespace {

using namespace std::chrono_literals;

// Counts the steps an action line asks for.
class TCountingSteps final : public IActionSteps {
 public:
  bool SetTone(bool) override { return Count(); }
  bool SetVoltage(bool) override { return Count(); }
  bool SendBurst(bool) override { return Count(); }
  bool SendMessage(std::span<const uint8_t>) override { return Count(); }
  int Steps = 0;

 private:
  bool Count() {
    ++Steps;
    return true;
  }
};

class TScriptedCard final : public TTuningCardThread {
 public:
  explicit TScriptedCard(platform::IClock* clock)
      : TTuningCardThread(std::make_unique<test::RecordingSender>(), clock) {}
  ~TScriptedCard() override { Close(); }
  bool Open(int cardNumber) override {
    SetCardNumber(cardNumber);
    return true;
  }
  void Close() override { StopThread(); }
  bool GetStatus(TSignalStatus& status) override { return false; }
  void TuneDirect(const TLnbTuning&) override {}
  void SendDiseqc(const std::string& bytesText) override { SendDiseqcBytes(bytesText, Steps); }
  void GetCardId(std::string& cardId) override { cardId = "Test00000000"; }

  // Polls until lock; -1: never.
  int LockAfterPolls = -1;
  bool Prepared = true;
  std::string LastActions;
  TCountingSteps Steps;
  bool RunLines = false;  // runs the band's action line through Steps

 protected:
  void Execute(std::stop_token) override {}
  bool PrepareTune(const TTransponder&, int32_t, const std::string& actions) override {
    LastActions = actions;
    polls_ = 0;
    return Prepared && (!RunLines || RunActions(ActionLineOf(actions), Steps));
  }
  bool LockReported() override { return LockAfterPolls >= 0 && polls_++ >= LockAfterPolls; }
  void AfterMissedLock() override { Clock().Sleep(100ms); }

 private:
  int polls_ = 0;
};

class TuningOutline : public test::CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    dir.Write("DB/satellites.cfg",
              "[Test00000000]\r\n"
              "192 11700 V 9750 v t [E0 31 6B 1A] W15\r\n"
              "192 11700 H 9750 V t [E0 31 6B ZZ]\r\n"
              "192 12750 V 10600 v T [E0 30 00]\r\n"
              "192 12750 H 10600 V T\r\n");
    auto store = std::make_unique<TFileDB>(dir.Base());
    ASSERT_TRUE(store->LoadSatellites("Test00000000"));
    ResetProcessState({}, std::move(store));
    SetTuningHost({[this](const std::string& line) { lines.push_back(line); }, [this] { return abort.load(); }});
  }
  void TearDown() override {
    ClearTuningHost();
    CaptureTest::TearDown();
  }
  // The lines of one Tune, and how long it waited.
  std::vector<std::string> TuneLines(const TTransponder& t, int attempt, bool expected) {
    lines.clear();
    EXPECT_EQ(card.Tune(t, attempt), expected);
    return lines;
  }

  test::TManualClock clock;
  TScriptedCard card{&clock};
  std::vector<std::string> lines;
  std::atomic<bool> abort{false};
};

const TTransponder kGoto1A{192, 11000, 'V', 27500, 34};
const TTransponder kGotoNonHex{192, 11000, 'H', 27500, 34};
const TTransponder kPositionerOnly{192, 12000, 'V', 27500, 34};
const TTransponder kNoPositioner{192, 12000, 'H', 27500, 34};

TEST_F(TuningOutline, PositionerTimings) {
  struct Case {
    const char* name;
    TTransponder transponder;
    int attempt;
    const char* timing;           // nullptr: no positioner message
    std::chrono::seconds waited;  // before "Signal lock timeout"
  };
  // In order: each step sees the last position the ones before left.
  const Case cases[] = {
      {"positioner without goto, none yet", kPositionerOnly, 1, "|Using positioner timings (-1/90)", 91s},
      {"goto 1A, a new position", kGoto1A, 1, "|Using positioner timings (26/90)", 91s},
      {"goto 1A again: the short wait", kGoto1A, 2, "|Using positioner timings (26/2)", 3s},
      {"goto of no number keeps the position", kGotoNonHex, 3, "|Using positioner timings (26/90)", 91s},
      {"no positioner", kNoPositioner, 1, nullptr, 5s},
      {"no positioner, a later attempt", kNoPositioner, 7, nullptr, 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = clock.Elapsed();
    std::vector<std::string> expected = {"Trying tune to " + TransponderKey(c.transponder)};
    if (c.timing) expected.push_back(c.timing);
    expected.push_back("|Signal lock timeout");
    EXPECT_EQ(TuneLines(c.transponder, c.attempt, false), expected);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock.Elapsed() - start), c.waited);
    EXPECT_EQ(card.CurrentTransponder(), TTransponder{});
  }
}

TEST_F(TuningOutline, LockAbortAndBandMiss) {
  card.LockAfterPolls = 3;
  EXPECT_EQ(TuneLines(kNoPositioner, 1, true),
            (std::vector<std::string>{"Trying tune to " + TransponderKey(kNoPositioner), "|Signal locked"}));
  EXPECT_EQ(card.CurrentTransponder(), kNoPositioner);
  EXPECT_EQ(card.LastActions, "V T");

  // An abort ends a 90 s positioner wait at once and keeps the transponder.
  card.LockAfterPolls = -1;
  abort = true;
  const auto start = clock.Elapsed();
  EXPECT_EQ(TuneLines(kGoto1A, 1, false).back(), "|Signal lock timeout");
  EXPECT_EQ(clock.Elapsed() - start, 100ms);
  EXPECT_EQ(card.CurrentTransponder(), kNoPositioner);

  const TTransponder outside{192, 13000, 'V', 27500, 34};
  EXPECT_EQ(TuneLines(outside, 1, false), (std::vector<std::string>{"Trying tune to " + TransponderKey(outside),
                                                                    "|Cant find band for transponder."}));
  // A kind whose preparation fails has reported that itself.
  card.Prepared = false;
  EXPECT_EQ(TuneLines(kNoPositioner, 1, false).size(), 1u);
}

TEST_F(TuningOutline, ActionWaitsEndOnAbortAndClientBytesRunNoActions) {
  // An abort before the band line's wait: the wait ends at once, the rest is skipped.
  card.RunLines = true;
  abort = true;
  const auto start = clock.Elapsed();
  EXPECT_FALSE(card.Tune(kGoto1A, 1));
  EXPECT_EQ(clock.Elapsed(), start);
  EXPECT_EQ(card.Steps.Steps, 3);  // v, t and the message ran; W15 did not
  abort = false;

  lines.clear();
  card.Steps.Steps = 0;
  card.SendDiseqc("E0 10 38 F3] W9999 T");
  EXPECT_EQ(card.Steps.Steps, 0);
  EXPECT_EQ(clock.Elapsed(), start);
  EXPECT_EQ(lines, std::vector<std::string>{"|Error while executing DiSEqC command."});
  lines.clear();
  card.SendDiseqc("E0 10 38 F3");
  EXPECT_EQ(card.Steps.Steps, 1);
  EXPECT_TRUE(lines.empty());
}

TEST(TuningActionLine, HeldAsShortStringsAndPositionerCommands) {
  EXPECT_EQ(ActionLineOf("v t"), "0 0 V 0 v t");
  EXPECT_EQ(ActionLineOf(std::string(300, 'W')).size(), kMaxActionLine);
  EXPECT_EQ(DiseqcActionLineOf("E0 10 38 F3"), "0 0 V 0 [E0 10 38 F3]");
  EXPECT_EQ(DiseqcActionLineOf(" e0  10 "), "0 0 V 0 [ e0  10 ]");
  EXPECT_EQ(DiseqcActionLineOf(""), "0 0 V 0 []");
  // Only bytes: a client's bracket must not close the list early and run actions.
  for (const char* text : {"E0 10 38 F3] W99999 T", "E0 10 38 F3 ] T", "[E0 10]", "E0 1", "E0 10 38 F3 T", "E0 1G"}) {
    EXPECT_FALSE(DiseqcActionLineOf(text)) << text;
  }
  EXPECT_EQ(ReadPositionerCommands("[e0 31 6b 1a]").GotoPosition, 26) << "upper-cased first";
  EXPECT_FALSE(ReadPositionerCommands("[E0 31 6B").GotoPosition);
  EXPECT_FALSE(ReadPositionerCommands("[E0 10 38 F3]").Positioner);
}

}  // namespace
}  // namespace quelm
