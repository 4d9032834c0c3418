#pragma once

#include <cstdint>

namespace quelm {

// Whether a client logged in with `rights` (0..2) may have command `kind`
// run; a higher level may do all that a lower one may.
bool IsCommandAllowed(int32_t rights, int32_t kind);

}  // namespace quelm
