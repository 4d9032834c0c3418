#pragma once

// The table of card kinds and the choice of one at start-up.

#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "capture/dvb_threads.h"

namespace quelm {

struct TDVBThreadType {
  std::string_view ForceSwitch;
  std::string_view InitError;
  std::string_view ModeText;
  bool AutoDetect;
  std::unique_ptr<TDVBBaseThread> (*ThreadClass)();
};

// In the order of trying.
extern const std::array<TDVBThreadType, 5> DvbThreadTypes;

struct TSelectedCard {
  std::unique_ptr<TDVBBaseThread> Thread;
  const TDVBThreadType* Type = nullptr;
};

// Picks and opens the card kind the options ask for (a force- word, else the
// auto-detected kinds in order) with the card number of the option cardno.
// Throws EDVBCardError when none opens; an exception of a kind's Open
// propagates. CardThread() refers to the selected object afterwards.
TSelectedCard SelectCardThread(std::span<const TDVBThreadType> types = DvbThreadTypes);

}  // namespace quelm
