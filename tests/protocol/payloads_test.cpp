// Payload layouts both sides build on: the greeting, the satellite and EMM
// lists, and the little-endian helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/byte_order.h"
#include "protocol/greeting.h"
#include "protocol/lists.h"

namespace quelm {
namespace {

TEST(Payloads, GreetingBytesAndRoundTrip) {
  const auto bytes = GreetingPayload({0x1234, true, false, "Available satellites: 19.2E"});
  ASSERT_EQ(bytes.size(), 262u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 7), (std::vector<uint8_t>{0x34, 0x12, 0, 0, 1, 0, 27}));
  EXPECT_EQ(std::string(bytes.begin() + 7, bytes.begin() + 34), "Available satellites: 19.2E");
  EXPECT_EQ(bytes[34], 0);

  const auto back = DecodeGreeting(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Key, 0x1234u);
  EXPECT_TRUE(back->Remote);
  EXPECT_FALSE(back->Refused);
  EXPECT_EQ(back->Text, "Available satellites: 19.2E");

  // A text longer than the short string holds is cut to 255 characters.
  const auto cut = DecodeGreeting(GreetingPayload({1, false, true, std::string(300, 'x')}));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Text, std::string(255, 'x'));
  EXPECT_FALSE(DecodeGreeting(std::vector<uint8_t>(261)));
}

TEST(Payloads, SatelliteEntriesRoundTripAndCutTheName) {
  const auto entry = SatelliteListEntry(192, "Astra");
  EXPECT_EQ(std::vector<uint8_t>(entry.begin(), entry.begin() + 8),
            (std::vector<uint8_t>{192, 0, 5, 'A', 's', 't', 'r', 'a'}));
  std::vector<uint8_t> payload(entry.begin(), entry.end());
  const auto longName = SatelliteListEntry(3550, std::string(200, 'n'));
  payload.insert(payload.end(), longName.begin(), longName.end());
  payload.push_back(7);  // a trailing piece shorter than an entry

  const auto list = ReadSatelliteList(payload);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Position, 192);
  EXPECT_EQ(list[0].Name, "Astra");
  EXPECT_EQ(list[1].Position, 3550);
  EXPECT_EQ(list[1].Name, std::string(128, 'n'));
}

TEST(Payloads, EmmListWritesCountedEntriesOnly) {
  TEmmList list;
  list.Count = 2;
  list.Entries[0] = {0x0123, 0x1702};
  list.Entries[1] = {0x1FFF, 0x0500};
  list.Entries[2] = {0x0777, 0x0777};  // beyond the count: not sent
  std::array<uint8_t, TEmmList::WireSize> bytes{};
  bytes.fill(0xAA);
  list.Write(bytes);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 9),
            (std::vector<uint8_t>{2, 0x23, 0x01, 0x02, 0x17, 0xFF, 0x1F, 0x00, 0x05}));
  EXPECT_TRUE(std::all_of(bytes.begin() + 9, bytes.end(), [](uint8_t b) { return b == 0; }));
}

TEST(Payloads, ByteOrderHelpers) {
  uint8_t bytes[8]{};
  PutLe32(bytes, 0xA1B2C3D4u);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
  EXPECT_EQ(GetLe32(bytes), 0xA1B2C3D4u);
  PutBe32(bytes, 0xA1B2C3D4u);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(GetBe32(bytes), 0xA1B2C3D4u);
  PutLeDouble(bytes, 38732.0);
  EXPECT_EQ(GetLeDouble(bytes), 38732.0);
  EXPECT_EQ(Utf16LeText(Utf16LeBytes(u"Tagesschau \u20AC")), u"Tagesschau \u20AC");
  EXPECT_EQ(Utf16LeBytes(u"A\u20AC"), (std::vector<uint8_t>{'A', 0, 0xAC, 0x20}));
}

}  // namespace
}  // namespace quelm
