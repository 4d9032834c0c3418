// The card records' wire layout: little-endian, packed, as clients read them.
#include <gtest/gtest.h>

#include "protocol/card_records.h"

namespace quelm {
namespace {

TEST(CardRecords, SignalStatusAndLnbTuningWireBytes) {
  const TSignalStatus status{1, 0, 1, 1, 75, -2, 1.5};
  std::array<uint8_t, TSignalStatus::WireSize> statusBytes{};
  status.Write(statusBytes);
  const std::array<uint8_t, 20> expectedStatus{1,    0,    1, 1, 75, 0, 0, 0, 0xFE, 0xFF,
                                               0xFF, 0xFF, 0, 0, 0,  0, 0, 0, 0xF8, 0x3F};
  EXPECT_EQ(statusBytes, expectedStatus);
  EXPECT_EQ(TSignalStatus::Read(statusBytes), status);

  const TLnbTuning tuning{11778, 10600, 'v', 27500, 1};
  std::array<uint8_t, TLnbTuning::WireSize> tuningBytes{};
  tuning.Write(tuningBytes);
  const std::array<uint8_t, 14> expectedTuning{0x02, 0x2E, 0, 0, 0x68, 0x29, 0, 0, 'v', 0x6C, 0x6B, 0, 0, 1};
  EXPECT_EQ(tuningBytes, expectedTuning);
  EXPECT_EQ(TLnbTuning::Read(tuningBytes), tuning);
}

}  // namespace
}  // namespace quelm
