#include "server/auth_modules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quelm {
namespace {

// Worked by hand from the scrambler: wire = plain XOR high byte of the running
// value; next running = (running + wire) * 52845 + 22719, modulo 65536.
struct Step {
  uint8_t plain;
  uint8_t wire;
  uint16_t running;  // before the byte
};
struct Vector {
  int32_t key;
  std::vector<Step> steps;
};
const Vector kVectors[] = {
    {0x1234, {{'a', 0x73, 0x1234}, {'b', 0xC9, 0xABDA}, {':', 0x3E, 0x0426}, {'c', 0xCC, 0xAF53}}},
    // Only the low 16 bits of the key count.
    {0x7FFFFFFF, {{'x', 0x87, 0xFFFF}}},
    // (65534 + 0) * 52845 does not fit a signed 32-bit integer.
    {65534, {{0xFF, 0x00, 0xFFFE}, {0xFF, 0x44, 0xBBE5}}},
};

TEST(Scrambler, FixedVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.key);
    std::string plain;
    std::string wire;
    for (const Step& step : v.steps) {
      EXPECT_EQ(step.wire, step.plain ^ (step.running >> 8)) << "the table itself";
      plain.push_back(static_cast<char>(step.plain));
      wire.push_back(static_cast<char>(step.wire));
    }
    EXPECT_EQ(Scramble(plain, v.key), wire);
    EXPECT_EQ(Descramble(wire, v.key), plain);
  }
}

TEST(Scrambler, RoundTripAndKeyBits) {
  std::string everyByte;
  for (int b = 0; b < 255; ++b) everyByte.push_back(static_cast<char>(b));
  const std::string texts[] = {"", "a", "user:pass", "Jürgen:p\xe4ss:word", everyByte};
  const int32_t keys[] = {0, 1, 0x1234, 65534, 0x7FFFFFFF, -1};
  for (const std::string& text : texts) {
    for (int32_t key : keys) {
      SCOPED_TRACE(testing::Message() << "key " << key << ", " << text.size() << " bytes");
      EXPECT_EQ(Descramble(Scramble(text, key), key), text);
      EXPECT_EQ(Scramble(text, key), Scramble(text, static_cast<int32_t>(static_cast<uint32_t>(key) ^ 0x30000u)))
          << "only the low 16 bits of the key count";
    }
  }
  EXPECT_NE(Descramble(Scramble("user:pass", 7), 8), "user:pass") << "another key gives another text";
}

TEST(Scrambler, AtMost255Bytes) {
  EXPECT_TRUE(Descramble(std::string(255, 'x'), 9).has_value());
  EXPECT_FALSE(Descramble(std::string(256, 'x'), 9).has_value());
  EXPECT_FALSE(Descramble(std::string(100000, 'x'), 9).has_value());
}

TEST(Credentials, SplitAtTheFirstColon) {
  struct Case {
    std::string text;
    std::optional<TCredentials> expected;
  };
  const Case cases[] = {
      {"user:pass", TCredentials{"user", "pass"}},
      {"user:pa:ss:", TCredentials{"user", "pa:ss:"}},
      {":pass", TCredentials{"", "pass"}},
      {"user:", TCredentials{"user", ""}},
      {"user", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCredentials(c.text), c.expected) << c.text;
}

TEST(Credentials, CheckAsksTheStoreOnlyForAUserAndPassword) {
  struct Case {
    std::string plain;
    int storeAnswer;
    int expected;
    std::string user;  // empty when the store must not be asked
    std::string password;
  };
  const Case cases[] = {
      {"anna:secret", 2, 2, "anna", "secret"}, {"anna:se:cret", 0, 0, "anna", "se:cret"},
      {"anna:wrong", -1, -1, "anna", "wrong"}, {"bert:pw", -2, -2, "bert", "pw"},
      {"anna secret", 2, -1, "", ""},          {"anna:" + std::string(251, 'p'), 1, -1, "", ""},  // 256 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain.substr(0, 20));
    const int32_t key = 4242;
    std::vector<std::pair<std::string, std::string>> asked;
    const TLoginCheck check =
        CheckCredentials(Scramble(c.plain, key), key, [&](const std::string& u, const std::string& p) {
          asked.emplace_back(u, p);
          return c.storeAnswer;
        });
    EXPECT_EQ(check.Result, c.expected);
    EXPECT_EQ(check.UserName, c.user);
    if (c.user.empty()) {
      EXPECT_TRUE(asked.empty());
    } else {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].first, c.user);
      EXPECT_EQ(asked[0].second, c.password);
    }
  }
}

}  // namespace
}  // namespace quelm
