#include "server/access_rights.h"

#include <array>
#include <cstddef>

namespace quelm {
namespace {

// Lowest rights level each command kind needs.
constexpr int8_t A = 0;      // any logged-in client
constexpr int8_t R1 = 1;
constexpr int8_t R2 = 2;
constexpr int8_t NEVER = 3;  // above every level: kinds the executor must not run

constexpr std::array<int8_t, 34> kRightsNeeded = {
    //  0      1      2      3      4      5      6      7      8      9
    A,     R1,    A,     A,     NEVER, R2,    A,     A,     A,     A,
    // 10     11     12     13     14     15     16     17     18     19
    A,     A,     A,     A,     A,     A,     R2,    R1,    A,     R2,
    // 20     21     22     23     24     25     26     27     28     29
    R2,    R2,    A,     A,     R2,    R2,    R2,    R2,    R2,    NEVER,
    // 30     31     32     33
    R2,    NEVER, A,     A,
};

constexpr int8_t kHighestRights = 2;

}  // namespace

bool IsCommandAllowed(int32_t rights, int32_t kind) {
  if (rights < 0 || rights > kHighestRights) return false;
  if (kind < 0 || static_cast<std::size_t>(kind) >= kRightsNeeded.size()) return false;
  return rights >= kRightsNeeded[static_cast<std::size_t>(kind)];
}

}  // namespace quelm
