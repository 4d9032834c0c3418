#include "server/access_rights.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "protocol/message_kinds.h"

namespace quelm {
namespace {

// Lowest rights level each command kind needs.
constexpr int8_t A = 0;  // any logged-in client
constexpr int8_t R1 = 1;
constexpr int8_t R2 = 2;
constexpr int8_t NEVER = 3;  // above every level: kinds the executor must not run

struct TCommandRights {
  TClientCommand Command;
  int8_t Needed;
};

constexpr std::array<TCommandRights, kClientCommands.size()> kRightsTable{{
    {kCommandLogin, A},          {kCommandScanTransponder, R1},   {kCommandSwitchChannel, A},
    {kCommandIgnored3, A},       {kCommandScanSatellite, R2},     {kCommandSatelliteList, A},
    {kCommandChannelList, A},    {kCommandRescanChannel, A},      {kCommandAddPid, A},
    {kCommandIgnored10, A},      {kCommandRemovePid, A},          {kCommandGetPreferences, A},
    {kCommandSetPreferences, A}, {kCommandLocalLogin, A},         {kCommandProgramInformation, A},
    {kCommandSetProtection, R2}, {kCommandUnlockChannel, R1},     {kCommandIgnored18, A},
    {kCommandDiseqc, R2},        {kCommandGetSatellitesText, R2}, {kCommandSetSatellitesText, R2},
    {kCommandUptime, A},         {kCommandTransponderList, A},    {kCommandReboot, R2},
    {kCommandUpload, R2},        {kCommandUserList, R2},          {kCommandDeleteUser, R2},
    {kCommandSetUser, R2},       {kCommandAbort, NEVER},          // handled by the connection, never queued
    {kCommandTuneDirect, R2},    {kCommandClientVersion, NEVER},  // handled by the connection, never queued
    {kCommandXmltv, A},          {kCommandResetDecoder, A},
}};

constexpr bool EveryCommandOnce() {
  for (TClientCommand command : kClientCommands) {
    if (std::count_if(kRightsTable.begin(), kRightsTable.end(),
                      [&](const TCommandRights& entry) { return entry.Command == command; }) != 1)
      return false;
  }
  return true;
}
static_assert(EveryCommandOnce(), "every command kind needs exactly one entry in the rights table");

constexpr int8_t kHighestRights = 2;

}  // namespace

bool IsCommandAllowed(int32_t rights, int32_t kind) {
  if (rights < 0 || rights > kHighestRights) return false;
  const auto entry = std::find_if(kRightsTable.begin(), kRightsTable.end(),
                                  [&](const TCommandRights& e) { return e.Command == kind; });
  return entry != kRightsTable.end() && rights >= entry->Needed;
}

}  // namespace quelm
