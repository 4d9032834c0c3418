// Satellites text parsing, directive expansion and band lookup.
#include <gtest/gtest.h>

#include "store/file_db.h"
#include "support/temp_dir.h"

namespace quelm {
namespace {

class SatellitesText : public ::testing::Test {
 protected:
  SatellitesText() : store(dir.Base()) {}

  TSatellites Parse(const std::string& card, TLines lines) {
    store.ParseSatellites(card, lines);
    return *store.Satellites();
  }

  test::TempDir dir;
  TFileDB store;
};

TEST_F(SatellitesText, DirectivesExpandInPlace) {
  struct Case {
    std::string directive;
    TLines lines;  // empty: the directive is an ignored comment
  } cases[] = {
      {";!192,kl,S1",
       {"192 11700 V 9750 v [E0 10 38 F4] t", "192 11700 H 9750 V [E0 10 38 F4] t",
        "192 99999 V 10600 v [E0 10 38 F4] T", "192 99999 H 10600 V [E0 10 38 F4] T"}},
      {";!192,kl", {"192 11700 V 9750 v t", "192 11700 H 9750 V t", "192 99999 V 10600 v T", "192 99999 H 10600 V T"}},
      {";!192,KL", {}},  // without a switch the kind is compared as written
      {";!192,KL,S0",
       {"192 11700 V 9750 v [E0 10 38 F0] t", "192 11700 H 9750 V [E0 10 38 F0] t",
        "192 99999 V 10600 v [E0 10 38 F0] T", "192 99999 H 10600 V [E0 10 38 F0] T"}},
      {";!,kc", {"555 99999 R 10750 v t", "555 99999 L 10750 V t"}},
      {";!x,cl,s3", {"555 4700 V 5150 v [E0 10 38 FC] t", "555 4700 H 5150 V [E0 10 38 FC] t"}},
      {";!130,cc,P10", {"130 4700 R 5150 v [E0 31 6B 0A] t", "130 4700 L 5150 V [E0 31 6B 0A] t"}},
      {";!130,cc,p", {"130 4700 R 5150 v [E0 31 6B FF] t", "130 4700 L 5150 V [E0 31 6B FF] t"}},
      {";!130,cc,P258", {"130 4700 R 5150 v [E0 31 6B 02] t", "130 4700 L 5150 V [E0 31 6B 02] t"}},
      {";!130,cc,S5", {"130 4700 R 5150 v t", "130 4700 L 5150 V t"}},
      {";!130,cc,", {"130 4700 R 5150 v t", "130 4700 L 5150 V t"}},
      {";!130,cc,S4", {}},  // input 5 of a four-input switch
      {";!130,cc,X1", {}},
      {";!3600,kl", {}},
      {";!130", {}},
      {";!130,ku", {}},
  };
  for (const auto& c : cases) {
    TLines lines = {"before", "  " + c.directive + "  ", "after"};
    store.ParseSatellites("", lines);
    TLines expected = {"before"};
    if (c.lines.empty()) {
      expected.push_back("  " + c.directive + "  ");
    } else {
      expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    }
    expected.push_back("after");
    EXPECT_EQ(lines, expected) << c.directive;
  }
}

TEST_F(SatellitesText, SectionsSelectTheCard) {
  TLines text = {
      "130 11700 V 9750 v t ; lines before any header belong to the empty card id",
      "[0008C9A1B2C3]",
      ";!192,kl,S0",
      "130 11700 V 9750 v [E0 10 38 F4] t",
      "4000 11700 V 9750 v t",
      "3600 11700 V 9750 v t",
      "-1 11700 V 9750 v t",
      "130 11700 X 9750 v t",
      "130 11x00 V 9750 v t",
      "130 11700 V",
      "[other-card-1]",
      "282 11700 V 9750 v t",
      "[0008c9a1b2c3]",
      "130  99999   v 10600 V T",
  };
  auto sats = Parse("0008c9a1b2c3", text);
  ASSERT_EQ(sats.size(), 2u);
  EXPECT_EQ(sats[0].Position, 192);
  EXPECT_EQ(sats[0].Bands.size(), 4u);
  EXPECT_EQ(sats[0].Bands[0], (TBand{11700, 'V', 9750, "v [E0 10 38 F0] t"}));
  EXPECT_EQ(sats[1].Position, 130);
  ASSERT_EQ(sats[1].Bands.size(), 2u) << "both sections of the card contribute, in file order";
  EXPECT_EQ(sats[1].Bands[1], (TBand{99999, 'v', 10600, "V T"}));

  auto lead = Parse("", text);
  ASSERT_EQ(lead.size(), 1u);
  EXPECT_EQ(lead[0].Bands[0].Actions, "v t");
  EXPECT_TRUE(Parse("unknown-card", text).empty());
}

TEST_F(SatellitesText, FindBandTakesTheFirstFittingLine) {
  Parse("", {";!192,kl"});
  struct Case {
    int32_t frequency;
    char polarisation;
    bool found;
    int32_t lo;
    std::string actions;
  } cases[] = {
      {11000, 'h', true, 9750, "V t"},  {11700, 'V', true, 9750, "v t"}, {11701, 'V', true, 10600, "v T"},
      {12000, 'V', true, 10600, "v T"}, {100000, 'V', false, -7, ""},    {11000, 'L', false, -7, ""},
  };
  for (const auto& c : cases) {
    int32_t lo = -7;
    std::string actions = "stale";
    EXPECT_EQ(store.FindBand(192, c.frequency, c.polarisation, lo, actions), c.found) << c.frequency;
    EXPECT_EQ(lo, c.lo) << c.frequency;
    EXPECT_EQ(actions, c.actions) << c.frequency;
  }
  int32_t lo = 1;
  std::string actions;
  EXPECT_FALSE(store.FindBand(130, 11000, 'H', lo, actions));
}

std::string Line(int video, int audio, const std::string& name, int index = 0) {
  return "192:11954:H:27500:" + std::to_string(index) + ":28006:100:255:" + std::to_string(video) + ":" +
         std::to_string(audio) + ":0:0:deu::0:0:" + name;
}

TEST(SplitChannelLists, LeavesLostAndNewChannels) {
  TLines stored = {Line(255, 256, "Kept"), Line(300, 301, "Lost"), "garbage stored", Line(255, 256, "Kept twice")};
  TLines scanned = {Line(255, 256, "Kept renamed", 4), Line(400, 401, "New"), "garbage scanned",
                    Line(255, 256, "Kept again")};
  TBaseDB::SplitChannelLists(stored, scanned);
  EXPECT_EQ(stored, (TLines{Line(300, 301, "Lost"), "garbage stored"}));
  EXPECT_EQ(scanned, (TLines{Line(400, 401, "New"), "garbage scanned"}));
}

}  // namespace
}  // namespace quelm
