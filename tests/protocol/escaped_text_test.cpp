#include "protocol/escaped_text.h"

#include <gtest/gtest.h>

namespace quelm {
namespace {

TEST(EscapedText, ALineKeepsEveryLetterAndNoControlCharacter) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"alice", "alice"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1B[2J\x1B]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"two\r\nlines\tand del\x7F", "two\\x0d\\x0alines\\x09and del\\x7f"},
      {"M\xFCnchen \x80", "M\xFCnchen \x80"},  // letters of the 8-bit code page pass
  };
  for (const auto& c : cases) EXPECT_EQ(EscapedText(c.text, TTextUse::Line), c.shown) << c.text;
}

TEST(JsonString, EscapesWhatJsonNeedsOrAllButAscii) {
  const struct {
    std::string text, needed, allButAscii;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {std::string("\n\r\t\0\x1F\x7F", 6), "\"\\n\\r\\t\\u0000\\u001f\x7F\"",
       R"("\u000a\u000d\u0009\u0000\u001f\u007f")"},
      {"M\xC3\xBCnchen \xE2\x82\xAC", "\"M\xC3\xBCnchen \xE2\x82\xAC\"", R"("M\u00fcnchen \u20ac")"},
      {"\xF0\x9F\x93\xBA", "\"\xF0\x9F\x93\xBA\"", R"("\ud83d\udcfa")"},  // beyond 16 bits: a surrogate pair
      {"bad \xFF \xC3", R"("bad \ufffd \ufffd")", R"("bad \ufffd \ufffd")"},
      {"\xED\xA0\x80", "\"\xED\xA0\x80\"", R"("\ufffd")"},  // a lone surrogate has no \u form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonString(c.text), c.needed) << c.text;
    EXPECT_EQ(JsonString(c.text, TJsonEscapes::AllButAscii), c.allButAscii) << c.text;
  }
}

}  // namespace
}  // namespace quelm
