// I2C transfers, the EEPROM and the SRAM of the FlexCop bridge, on the bus
// traffic the simulated card records.
#include <gtest/gtest.h>

#include <array>

#include "capture/flexcop/flexcop_i2c.h"
#include "capture/flexcop/flexcop_registers.h"
#include "capture/flexcop/flexcop_sim_fixture.h"
#include "capture/flexcop/flexcop_sram.h"

namespace quelm::test {
namespace {

using sim::TI2cTransfer;

class FlexCopI2c : public FlexCopSimTest {
 protected:
  // Command words written to 0x100 (the zero before each left out).
  std::vector<uint32_t> Commands() {
    std::vector<uint32_t> commands;
    for (uint32_t value : WritesTo(0x100)) {
      if (value != 0) commands.push_back(value);
    }
    return commands;
  }
};

TEST_F(FlexCopI2c, CommandWordLayout) {
  std::array<uint8_t, 3> bytes{0x40, 0xC4, 0x18};
  ASSERT_TRUE(WriteRegister(handle_, 0x204, 0x0C));
  ASSERT_TRUE(I2cWrite(handle_, 1, 0xD0, 0, bytes, 0x05));
  std::array<uint8_t, 4> read{};
  ASSERT_TRUE(I2cRead(handle_, 2, 0xA7, 3, 0xF8, read));
  ASSERT_TRUE(I2cWrite(handle_, 1, 0xD0, 2, bytes, 0x1F));
  const std::vector<uint32_t> expected{
      0x68 | 0x05 << 8 | 0x40 << 16 | 1u << 24 | 1u << 28,
      0x53 | 0xF8 << 8 | 1u << 24 | 1u << 25 | 3u << 26 | 2u << 28,
      0x68 | 0x1F << 8 | 0x40 << 16 | 1u << 24 | 2u << 26 | 1u << 28,
  };
  EXPECT_EQ(Commands(), expected);
  // Extra bytes go to 0x104 before the command, byte 2 lowest.
  EXPECT_EQ(WritesTo(0x104), (std::vector<uint32_t>{0x18C4}));
  EXPECT_EQ(Card().DemodRegister(0x20), 0xC4);
  EXPECT_EQ(Card().DemodRegister(0x21), 0x18);
}

TEST_F(FlexCopI2c, RefusedWithoutBusTraffic) {
  std::array<uint8_t, 4> bytes{};
  const struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"write to a read address", I2cWrite(handle_, 1, 0xD1, 0, bytes, 0)},
      {"read from a write address", I2cRead(handle_, 1, 0xD0, 0, 0, bytes)},
      {"write with four extra bytes", I2cWrite(handle_, 1, 0xD0, 4, bytes, 0)},
      {"read with four extra bytes", I2cRead(handle_, 1, 0xD1, 4, 0, bytes)},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.ok) << c.name;
  EXPECT_TRUE(Card().RegisterWrites().empty());
}

TEST_F(FlexCopI2c, AcknowledgeErrorReissuesTheCommand) {
  Card().InjectI2cNaks(1);
  std::array<uint8_t, 1> value{};
  ASSERT_TRUE(I2cRead(handle_, 1, 0xD1, 0, 0x00, value));
  EXPECT_EQ(value[0], 0xA1);
  const auto commands = Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], commands[1]);
  EXPECT_EQ(WritesTo(0x100).size(), 4u);  // 0 before each
}

TEST_F(FlexCopI2c, GivesUpAfterItsPolls) {
  struct Case {
    const char* name;
    bool write;
    std::size_t commands;  // how often the command went out
  };
  // An absent device answers every command with an acknowledge error: one
  // command per poll. A stalled master never finishes: one command only.
  std::array<uint8_t, 1> byte{};
  const std::size_t readPolls = kI2cReadTimeoutUs / kI2cPollUs;
  const std::size_t writePolls = kI2cWriteTimeoutUs / kI2cPollUs;
  EXPECT_FALSE(I2cRead(handle_, 1, 0xC9, 0, 0, byte));
  EXPECT_EQ(Commands().size(), readPolls);
  Card().ClearRecords();
  EXPECT_FALSE(I2cWrite(handle_, 1, 0xC8, 0, byte, 0));
  EXPECT_EQ(Commands().size(), writePolls);
  Card().ClearRecords();
  Card().SetI2cStalled(true);
  EXPECT_FALSE(I2cRead(handle_, 1, 0xD1, 0, 0, byte));
  EXPECT_EQ(Commands().size(), 1u);
  Card().RefuseRequest(TFlexCopRequest::WriteRegister);
  Card().SetI2cStalled(false);
  EXPECT_FALSE(I2cRead(handle_, 1, 0xD1, 0, 0, byte));
}

TEST_F(FlexCopI2c, EepromReadsInChunksOfFour) {
  std::array<uint8_t, 8> mac{};
  ASSERT_TRUE(ReadEeprom(handle_, 0x3F8, mac));
  EXPECT_EQ(mac, Settings().Mac);
  const auto transfers = Card().I2cTransfers();
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].Port, 2);
  EXPECT_EQ(transfers[0].Address, 0xA7);
  EXPECT_EQ(transfers[0].Register, 0xF8);
  EXPECT_EQ(transfers[0].Bytes.size(), 4u);
  EXPECT_EQ(transfers[1].Address, 0xA7);
  EXPECT_EQ(transfers[1].Register, 0xFC);

  Card().ClearRecords();
  std::array<uint8_t, 6> six{};
  ASSERT_TRUE(ReadEeprom(handle_, 0x1FE, six));
  const auto crossing = Card().I2cTransfers();
  ASSERT_EQ(crossing.size(), 2u);
  EXPECT_EQ(crossing[0].Address, 0xA3);
  EXPECT_EQ(crossing[0].Register, 0xFE);
  EXPECT_EQ(crossing[1].Address, 0xA5);  // 0x202: page 2
  EXPECT_EQ(crossing[1].Register, 0x02);
  EXPECT_EQ(crossing[1].Bytes.size(), 2u);
}

TEST_F(FlexCopI2c, EepromOutcomeIsThatOfTheLastChunk) {
  Card().RefuseRequest(TFlexCopRequest::ReadRegister, 1);  // the first chunk's first poll
  std::array<uint8_t, 8> mac{};
  EXPECT_TRUE(ReadEeprom(handle_, 0x3F8, mac));
}

class FlexCopSram : public FlexCopSimTest, public ::testing::WithParamInterface<int> {
 protected:
  sim::TSimCardSettings Settings() const override {
    sim::TSimCardSettings settings;
    settings.SramKilobytes = GetParam();
    return settings;
  }
};

TEST_P(FlexCopSram, DetectFindsTheFittedSizeAndRestoresStreaming) {
  ASSERT_TRUE(WriteRegister(handle_, 0x208, 0x38000));
  EXPECT_EQ(SramDetect(handle_), GetParam());
  EXPECT_EQ(SramSizeInUse(), GetParam());
  EXPECT_EQ(Card().Register(0x208), 0x38000u);
  EXPECT_EQ(Card().Register(0x308), 0x4000u);
  const uint32_t bits = GetParam() == 32 ? 0x10000 : GetParam() == 64 ? 0 : 0x20000;
  EXPECT_EQ(Card().Register(0x71C) & 0x30000, bits);

  const std::array<uint8_t, 3> data{1, 2, 3};
  std::array<uint8_t, 3> back{};
  ASSERT_TRUE(SramWrite(handle_, 0x7FFE, data));
  ASSERT_TRUE(SramRead(handle_, 0x7FFE, back));
  EXPECT_EQ(back, data);
}

// Reading back through the driver cannot tell a wrong chip select from the
// right one; the chips themselves can.
TEST_P(FlexCopSram, EachAddressLandsInItsChip) {
  ASSERT_EQ(SramDetect(handle_), GetParam());
  const uint32_t chips = static_cast<uint32_t>(GetParam()) / 32;
  for (uint32_t chip = 0; chip < chips; ++chip) {
    const std::array<uint8_t, 1> byte{static_cast<uint8_t>(0x30 + chip)};
    ASSERT_TRUE(SramWrite(handle_, chip * 0x8000 + 0x100 + chip, byte)) << chip;
  }
  for (uint32_t chip = 0; chip < chips; ++chip) {
    const auto held = Card().SramByte(chip * 0x8000 + 0x100 + chip);
    ASSERT_TRUE(held.has_value()) << chip;
    EXPECT_EQ(*held, 0x30 + chip) << chip;
  }
}

INSTANTIATE_TEST_SUITE_P(FlexCopSizes, FlexCopSram, ::testing::Values(32, 64, 128));

TEST_F(FlexCopSimTest, SramRefusedWhileTheSizeIsUnknown) {
  ASSERT_TRUE(WriteRegister(handle_, 0x204, 0));
  Card().RefuseRequest(TFlexCopRequest::ReadRegister, 1);  // the save of 0x208
  EXPECT_EQ(SramDetect(handle_), -1);
  std::array<uint8_t, 1> byte{};
  EXPECT_FALSE(SramWrite(handle_, 0, byte));
  EXPECT_FALSE(SramRead(handle_, 0, byte));
  EXPECT_TRUE(WritesTo(0x700).empty());
}

TEST_F(FlexCopSimTest, SramDestinationFields) {
  ASSERT_TRUE(WriteRegister(handle_, 0x714, 0xFF));
  const struct {
    uint32_t mask;
    uint32_t value;
    bool ok;
    uint32_t after;
  } cases[] = {
      {0xC0, 1, true, 0x7F}, {0x03, 0, true, 0x7C},  {0x0C, 2, true, 0x78},
      {0x30, 3, true, 0x78}, {0x0F, 1, false, 0x78}, {0x03, 4, false, 0x78},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SetSramDestination(handle_, c.mask, c.value), c.ok) << c.mask;
    EXPECT_EQ(Card().Register(0x714), c.after) << c.mask;
  }
  // Each accepted change writes the word twice.
  EXPECT_EQ(WritesTo(0x714).size(), 1u + 4 * 2);
}

}  // namespace
}  // namespace quelm::test
