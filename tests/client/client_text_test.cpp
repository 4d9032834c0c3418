// What the client makes of the server's texts and of what users type.
#include <cstring>

#include <gtest/gtest.h>

#include "client/epg.h"
#include "client/output.h"
#include "client/protocol_client.h"
#include "client/records.h"

namespace quelm::client {
namespace {

TEST(ClientText, PositionsReadAsUsersWriteThem) {
  const struct {
    const char* text;
    std::optional<uint16_t> position;
  } cases[] = {
      {"19.2E", 192},
      {"19,2e", 192},
      {"13E", 130},
      {"5W", 3550},
      {"0.5W", 3595},
      {"180W", 1800},
      {"0E", 0},
      {"0W", 0},
      {"192", 192},
      {"3599", 3599},
      {"3600", std::nullopt},
      {"180E", std::nullopt},
      {"181W", std::nullopt},
      {"19.25E", std::nullopt},
      {"E", std::nullopt},
      {"1.2.3E", std::nullopt},
      {"-5W", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePosition(c.text), c.position) << c.text;
  for (uint16_t p : {0, 5, 130, 192, 1799, 1800, 3550, 3599}) EXPECT_EQ(ParsePosition(PositionLabel(p)), p) << p;
}

std::vector<uint8_t> Utf16Payload(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

TEST(ClientText, EpgLinesBecomeEvents) {
  // Sorted as the server sends them, one comma-separated number, an escaped
  // quote and tab, a colon inside the text, items paired, a broken line.
  const std::u16string text =
      u"101:1:38718.8333333333:0.0104166666666667:News\r\n"
      u"101:2:38718.8333333333:0.0104166666666667:Today: \\\"all\\\"\\tof it\r\n"
      u"101:3:38718.8333333333:0.0104166666666667:Genre\r\n"
      u"101:4:38718.8333333333:0.0104166666666667:Demo\r\n"
      u"101:5:38718.8333333333:0.0104166666666667:Long \u00fcber \\\\ text\r\n"
      u"102:1:38718,875:0,5:Film\r\n"
      u"garbage line\r\n"
      u"101:1:38718.8437500000:0.01:Weather";
  const std::vector<TEpgEvent> events = ParseEpg(Utf16Payload(text));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Title, "News");
  EXPECT_EQ(events[0].ShortText, "Today: \"all\"\tof it");
  ASSERT_EQ(events[0].Items.size(), 1u);
  EXPECT_EQ(events[0].Items[0], std::make_pair(std::string("Genre"), std::string("Demo")));
  EXPECT_EQ(events[0].Text,
            "Long \xc3\xbc"
            "ber \\ text");
  EXPECT_EQ(UnixTime(events[0].Start), 1136145600);  // 2006-01-01 20:00 UTC
  EXPECT_EQ(DurationText(events[0].Duration), "0:15");
  EXPECT_EQ(events[1].Title, "Weather");
  EXPECT_EQ(events[2].ServiceId, 102);
  EXPECT_EQ(DurationText(events[2].Duration), "12:00");

  // A later push replaces an event's texts and keeps the order.
  std::vector<TEpgEvent> all = events;
  MergeEpg(all, ParseEpg(Utf16Payload(u"101:1:38718.8333333333:0.0104166666666667:Late News")));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Title, "Late News");
}

TEST(ClientText, JsonAndTablesKeepUtf8Intact) {
  EXPECT_EQ(JsonString("a\"b\\c\n\x01\xc3\xbc"), "\"a\\\"b\\\\c\\n\\u0001\xc3\xbc\"");
  EXPECT_EQ(JsonString("bad \xff byte"), "\"bad \\ufffd byte\"");
  EXPECT_EQ(TJsonObject().Text("n", "x").Number("v", 1.5).Bool("b", false).Raw("l", JsonNumbers({1, 2})).Str(),
            R"({"n":"x","v":1.5,"b":false,"l":[1,2]})");
  EXPECT_EQ(FormatTable({"NAME", "POS"}, {{"Caf\xc3\xa9 Two", "19.2E"}, {"X", "5W"}}),
            "NAME      POS\n"
            "Caf\xc3\xa9 Two  19.2E\n"
            "X         5W\n");
}

TEST(ClientText, ChannelLinesAndServerRecords) {
  const auto rows = ParseChannelLines(
      "192:11954:H:27500:0:101:4096:256:256:257,258:0:0:deu,eng::1722:1280:Caf\xe9 One\r\nnot a line\r\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "Caf\xc3\xa9 One");
  EXPECT_EQ(rows[0].Key, "192,11954,H,27500,101,4096,256,256,257");
  EXPECT_TRUE(IsScrambled(rows[0].Record));
  EXPECT_EQ(LanguageValues(rows[0].Record.AudioLanguages, 2), (std::vector<std::string>{"deu", "eng"}));

  std::vector<uint8_t> emm(129, 0);
  emm[0] = 2;
  emm[1] = 0x10, emm[2] = 0x01, emm[3] = 0x00, emm[4] = 0x0B;
  emm[5] = 0x11, emm[6] = 0x01, emm[7] = 0x00, emm[8] = 0x05;
  const auto entries = ParseEmmList(emm);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].Pid, 0x111);
  EXPECT_EQ(entries[1].CaSystemId, 0x500);

  std::vector<uint8_t> report(35, 0);
  report[0] = 192;
  report[2] = 0xB2, report[3] = 0x2E;  // 11954
  report[6] = 'H';
  report[15] = report[16] = report[17] = report[18] = 1;
  report[19] = 75;
  report[23] = 90;
  const double snr = 9.5;
  std::memcpy(report.data() + 27, &snr, sizeof snr);
  const auto parsed = ParseSignalReport(report);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(SignalText(*parsed), "locked, quality 75%, strength 90%, SNR 9.5 dB, 19.2E 11954 H 0");
  EXPECT_FALSE(ParseSignalReport(std::vector<uint8_t>(34, 0)));
}

TEST(ClientText, ServerTextCannotDriveTheTerminal) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"plain \xC3\xA4 text", "plain \xC3\xA4 text"},
      {"\x1B[2J\x1B]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"csi \xC2\x9B"
       "31m",
       "csi \\u009b31m"},
      {"lines\r\nand\ttabs\n", "lines\nand\ttabs\n"},
      {"back\rspace\b del\x7F", "back\\x0dspace\\x08 del\\x7f"},
      {"broken \xFF\xC3", "broken \\xff\\xc3"},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalText(c.text), c.shown) << c.text;
  EXPECT_EQ(FormatTable({"NAME"}, {{"\x1B[31mred"}}), "NAME\n\\x1b[31mred\n");
}

TEST(ClientText, MessagesPassedOverAreBounded) {
  std::vector<TMessage> others;
  TMessage small;
  small.Payload.resize(10);
  std::size_t kept = 0;
  while (KeepPassedOver(others, small)) ++kept;
  EXPECT_EQ(kept, kMaxPassedOverMessages);
  others.clear();
  TMessage big;
  big.Payload.resize(kMaxPassedOverBytes / 2 + 1);
  EXPECT_TRUE(KeepPassedOver(others, big));
  EXPECT_FALSE(KeepPassedOver(others, big));
}

}  // namespace
}  // namespace quelm::client
