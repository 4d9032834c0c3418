#pragma once

// The dish side of a simulated receiver: a committed DiSEqC switch, a tone
// burst switch and a positioner that moves at the sky's speed. Fed with what
// the card sends on the cable; not thread-safe (the card's lock guards it).

#include <chrono>
#include <cstdint>
#include <span>

#include "sim/sky/sim_sky.h"

namespace quelm::sim {

class TSimDish {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  TSimDish(const TSimSky& sky, TTime now);

  // A DiSEqC message: committed-switch writes choose the input, positioner
  // goto commands start a move, halt stops it. Others are ignored.
  void Message(std::span<const uint8_t> bytes, TTime now);
  void Burst(char burst) { burst_ = burst; }

  int SwitchInput() const { return switchInput_; }
  char LastBurst() const { return burst_; }
  // The slot the positioner rests at; -1 while moving or when unknown.
  int Position(TTime now) const;
  // When the positioner's last move ends (or ended).
  TTime Arrival() const;

 private:
  const TSimSky& sky_;
  int switchInput_ = 0;
  char burst_ = 0;
  int targetSlot_;
  double fromOrbit_ = 0;
  double toOrbit_ = 0;
  TTime moveStart_;
};

}  // namespace quelm::sim
