#include "sim/sky/sim_dish.h"

#include <cmath>

namespace quelm::sim {
namespace {

constexpr uint8_t kWriteCommitted = 0x38;
constexpr uint8_t kPositionerHalt = 0x60;
constexpr uint8_t kPositionerGoto = 0x6B;

bool IsFraming(uint8_t byte) { return byte >= 0xE0 && byte <= 0xE3; }
bool IsSwitchAddress(uint8_t byte) { return byte >= 0x10 && byte <= 0x17; }
bool IsPositionerAddress(uint8_t byte) { return byte >= 0x30 && byte <= 0x32; }

}  // namespace

TSimDish::TSimDish(const TSimSky& sky, TTime now) : sky_(sky), targetSlot_(sky.InitialSlot), moveStart_(now) {
  fromOrbit_ = toOrbit_ = sky.SlotOrbit(targetSlot_).value_or(0);
}

void TSimDish::Message(std::span<const uint8_t> bytes, TTime now) {
  if (bytes.size() < 3 || !IsFraming(bytes[0])) return;
  const uint8_t address = bytes[1];
  const uint8_t command = bytes[2];
  if (IsSwitchAddress(address) && command == kWriteCommitted && bytes.size() >= 4) {
    // Option and position bits pick one of four inputs.
    switchInput_ = ((bytes[3] >> 2) & 3) + 1;
  } else if (IsPositionerAddress(address) && command == kPositionerGoto && bytes.size() >= 4) {
    const double here = Position(now) >= 0 ? toOrbit_ : fromOrbit_;
    targetSlot_ = bytes[3];
    fromOrbit_ = here;
    toOrbit_ = sky_.SlotOrbit(targetSlot_).value_or(here);
    moveStart_ = now;
  } else if (IsPositionerAddress(address) && command == kPositionerHalt) {
    if (Position(now) < 0) {
      targetSlot_ = -1;
      moveStart_ = now;
    }
  }
}

TSimDish::TTime TSimDish::Arrival() const {
  const double seconds = std::abs(toOrbit_ - fromOrbit_) / sky_.PositionerSpeed;
  return moveStart_ +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

int TSimDish::Position(TTime now) const {
  if (targetSlot_ < 0) return -1;
  return now >= Arrival() ? targetSlot_ : -1;
}

}  // namespace quelm::sim
