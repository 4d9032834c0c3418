#include "platform/ansi_text.h"

#include <gtest/gtest.h>

namespace quelm::platform {
namespace {

TEST(AnsiText, FromUtf16KeepsWhatTheCodePageHolds) {
  EXPECT_EQ(Utf16ToAnsi(u"Caf\u00e9 \u20ac\u2122 \u0100\U0001F600!"),
            "Caf\xe9 \x80\x99 ??"
            "!");
}

TEST(AnsiText, EveryByteRoundTripsThroughUtf8AndUtf16) {
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all)), all);
  EXPECT_EQ(Utf16ToAnsi(AnsiToUtf16(all)), all);
  EXPECT_EQ(AnsiToUtf8("\x80 \xe9 \x81"), "\u20ac \u00e9 \u0081");
}

TEST(AnsiText, BrokenInputBecomesQuestionMarks) {
  struct Case {
    std::string utf8;
    std::string ansi;
  } cases[] = {
      {"\xc3", "?"},    // cut lead byte
      {"\xc3(", "?("},  // bad continuation
      {"\xff"
       "a",
       "?a"},                       // never a lead byte
      {"\xe2\x82\xac", "\x80"},     // euro sign
      {"\xf0\x9f\x98\x80x", "?x"},  // outside the code page
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi) << c.utf8;
  EXPECT_EQ(Utf16ToUtf8(u"a\U0001F600"), "a\xf0\x9f\x98\x80");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t{0xD800})), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace quelm::platform
