// The steps before a reboot, on the system itself. The reboot is never asked
// for: the server's tests cover what it does with each step's answer.
#include <gtest/gtest.h>

#include "platform/reboot.h"

namespace quelm {
namespace {

TEST(SystemReboot, AnNtSystemGivesTheProcessItsShutdownPrivilege) {
  auto& system = platform::SystemReboot();
  EXPECT_TRUE(system.PlatformSupported());
  ASSERT_TRUE(system.OpenAccess());
  EXPECT_TRUE(system.EnableRebootRight());
}

}  // namespace
}  // namespace quelm
