#include "capture/flexcop_actions.h"

#include "capture/FlexCopIoControl.h"
#include "capture/action_line.h"
#include "capture/demodulator.h"

namespace quelm {

namespace {

bool RunAction(TDeviceHandle handle, const TAction& action) {
  switch (action.Kind) {
    case TActionKind::ToneOff: return SetToneOff(handle);
    case TActionKind::ToneOn: return SetToneOn(handle);
    case TActionKind::Voltage13: return SetLnb13V(handle);
    case TActionKind::Voltage18: return SetLnb18V(handle);
    case TActionKind::BurstA: return DiseqcSend(handle, TDiseqcKind::BurstA);
    case TActionKind::BurstB: return DiseqcSend(handle, TDiseqcKind::BurstB);
    case TActionKind::Wait: MicroDelay(int64_t{action.WaitMs} * 1000); return true;
    case TActionKind::Diseqc: return DiseqcSend(handle, TDiseqcKind::Message, action.Bytes);
  }
  return false;
}

}  // namespace

bool RunActionLine(TDeviceHandle handle, std::string_view line) {
  const auto actions = ParseActionLine(line);
  if (!actions) return false;
  for (const TAction& action : *actions) {
    if (!RunAction(handle, action)) return false;
  }
  return true;
}

}  // namespace quelm
