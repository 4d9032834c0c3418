// The option simcard=PATH puts the simulated card in place of the driver.
#include <stdexcept>

#include "capture/FlexCopIoControl.h"
#include "capture/simcard/sim_driver.h"
#include "capture_support.h"

namespace quelm {
namespace {

class SimCardOption : public test::CaptureTest {
 protected:
  // Device discovery is called with nullptr before the base class tears down, so any card a test
  // started with StartFlexCopDriver is not carried into the next test.
  void TearDown() override {
    DiscoverFlexCopDevices(nullptr);
    CaptureTest::TearDown();
  }
};

// The sky file holds one satellite line and one transponder line, and the test expects exactly one
// card with that subsystem id.
TEST_F(SimCardOption, SkyFileGivesOneCard) {
  dir.Write("sky.txt", "satellite Astra 19.2E switch=1\ntransponder 11778 V 27500 astra.ts\n");
  ResetProcessState({"force-dorsk", "simcard=" + dir.Base() + "sky.txt"});
  simcard::StartFlexCopDriver();
  ASSERT_EQ(FlexCopCount(), 1);
  EXPECT_EQ(FlexCopDeviceInfo(0).SubsystemId, "210313D0");
  const TDeviceHandle handle = OpenCardDevice(-1);
  ASSERT_NE(handle, kInvalidDevice);
  uint32_t lnb = 0;
  // The read must succeed before its value is compared.
  ASSERT_TRUE(ReadRegister(handle, 0x204, lnb));
  EXPECT_EQ(lnb, 1u);  // LNB off at power-on
}

// With only force-dorsk and no simcard option, the driver finds no card, and opening the first
// card with -1 gives kInvalidDevice.
TEST_F(SimCardOption, WithoutItThereIsNoCard) {
  ResetProcessState({"force-dorsk"});
  simcard::StartFlexCopDriver();
  EXPECT_EQ(FlexCopCount(), 0);
  EXPECT_EQ(OpenCardDevice(-1), kInvalidDevice);
}

// A file that does not exist and a satellite line with nothing after the keyword both make the
// start throw std::runtime_error.
TEST_F(SimCardOption, UnreadableSkyEndsTheStart) {
  ResetProcessState({"simcard=" + dir.Base() + "missing.txt"});
  EXPECT_THROW(simcard::StartFlexCopDriver(), std::runtime_error);
  dir.Write("bad.txt", "satellite\n");
  ResetProcessState({"simcard=" + dir.Base() + "bad.txt"});
  EXPECT_THROW(simcard::StartFlexCopDriver(), std::runtime_error);
}

}  // namespace
}  // namespace quelm
