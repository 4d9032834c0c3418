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

}  // namespace
}  // namespace quelm
