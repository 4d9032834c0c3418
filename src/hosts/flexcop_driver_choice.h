#pragma once

// Which FlexCop kernel driver the hosts run on: the simulated card's, with
// the option simcard=PATH, else the machine's own (Linux has none, so no
// FlexCop card is found there and detection goes on to the other kinds).

namespace quelm {

class TFlexCopDriverChoice {
 public:
  // Puts the driver in place and fills the device table from it. Throws
  // std::runtime_error for a sky file that cannot be read.
  TFlexCopDriverChoice();
  // Releases the driver: every device handle still open is closed.
  ~TFlexCopDriverChoice();
  TFlexCopDriverChoice(const TFlexCopDriverChoice&) = delete;
  TFlexCopDriverChoice& operator=(const TFlexCopDriverChoice&) = delete;
};

}  // namespace quelm
