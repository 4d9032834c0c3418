#pragma once

// What both hosts do before their controller exists: the log rotated, the
// options read, the card driver in place, the process raised.

#include <memory>

#include "hosts/flexcop_driver_choice.h"

namespace quelm {

// The FlexCop driver chosen, to be held until the host ends; null, with the
// reason on stderr, when the host must end.
std::unique_ptr<TFlexCopDriverChoice> PrepareHost(int argc, char* argv[]);

}  // namespace quelm
