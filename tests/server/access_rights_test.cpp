#include "server/access_rights.h"

#include <set>

#include <gtest/gtest.h>

namespace quelm {
namespace {

const std::set<int> kAnyRights = {0, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 18, 22, 23, 32, 33};
const std::set<int> kRights1 = {1, 17};
const std::set<int> kRights2 = {5, 16, 19, 20, 21, 24, 25, 26, 27, 28, 30};

int Needed(int kind) {
  if (kAnyRights.count(kind)) return 0;
  if (kRights1.count(kind)) return 1;
  if (kRights2.count(kind)) return 2;
  return 3;  // never: 4, 29, 31 and unknown kinds
}

TEST(AccessRights, EveryKindForEveryLevel) {
  for (int rights = 0; rights <= 2; ++rights) {
    for (int kind = -1; kind <= 40; ++kind) {
      EXPECT_EQ(IsCommandAllowed(rights, kind), rights >= Needed(kind)) << "rights " << rights << ", kind " << kind;
    }
  }
  for (int kind : {4, 29, 31, 34, 99}) EXPECT_FALSE(IsCommandAllowed(2, kind)) << kind;
}

TEST(AccessRights, NoLevelOutsideZeroToTwo) {
  for (int rights : {-2, -1, 3, 1000}) {
    for (int kind = 0; kind <= 40; ++kind) EXPECT_FALSE(IsCommandAllowed(rights, kind)) << rights << "/" << kind;
  }
}

}  // namespace
}  // namespace quelm
