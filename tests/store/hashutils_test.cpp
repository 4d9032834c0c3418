#include "store/hashutils.h"

#include <sstream>

#include <gtest/gtest.h>

namespace quelm {
namespace {

TEST(Sha1, HexDigestOfTrimmedText) {
  const std::string abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
  EXPECT_EQ(Sha1Hex("abc"), abc);
  EXPECT_EQ(Sha1Hex(" \t\r\nabc\r\n "), abc);
  EXPECT_EQ(Sha1Hex(std::string("\0abc\x01", 5)), abc);
  EXPECT_NE(Sha1Hex("a bc"), abc) << "inner blanks count";
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1Hex("   "), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // 8-bit text is hashed byte for byte (Windows-1252 "é").
  EXPECT_EQ(Sha1Hex("\xe9"), "1599e9fa41ec68c80230491902786bee889f5bcb");
}

TEST(Sha1, StreamFromItsCurrentPosition) {
  std::string big(200000, 'q');
  std::istringstream whole(big);
  std::istringstream skipped("xx" + big);
  skipped.seekg(2);
  EXPECT_EQ(Sha1HexOfStream(whole), Sha1HexOfStream(skipped));
  std::istringstream abc(" abc ");
  EXPECT_NE(Sha1HexOfStream(abc), Sha1Hex("abc")) << "streams are not trimmed";
  std::istringstream empty;
  EXPECT_EQ(Sha1HexOfStream(empty), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Sha1, ConstantTimeEquals) {
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
}

}  // namespace
}  // namespace quelm
