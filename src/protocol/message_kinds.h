#pragma once

// The kinds of control messages with the numbers the protocol fixes. They
// travel as the header's signed 32-bit kind, so both enumerations convert to
// int32_t as they are.

#include <array>
#include <cstdint>

namespace quelm {

// Server to client.
enum TServerMessage : int32_t {
  kGreetingMessage = 0,
  kErrorMessage = 1,
  kLoginReply = 2,
  kSignalReport = 3,
  kChannelLines = 4,
  kOperationBegins = 5,
  kStatusLine = 6,
  kOperationsEnded = 7,
  kChannelRecord = 8,
  kChannelListFollows = 10,
  kSatelliteList = 12,
  kEpgLines = 13,
  kPreferences = 14,
  kEmmList = 15,
  kProgramInformation = 16,
  kChannelProtected = 17,
  kUnlockRefused = 18,
  kRefused = 19,
  kTransponderScanResult = 20,
  kTransponderScanFailed = 21,
  kSatellitesText = 22,
  kUptime = 23,
  kSatelliteScanResult = 24,
  kTransponderList = 25,
  kUserList = 26,
  kXmltvFile = 27,
};

// Client to server. Kinds 3, 10 and 18 are accepted and ignored; any kind
// not named here is refused.
enum TClientCommand : int32_t {
  kCommandLogin = 0,
  kCommandScanTransponder = 1,
  kCommandSwitchChannel = 2,
  kCommandIgnored3 = 3,
  kCommandScanSatellite = 5,
  kCommandSatelliteList = 6,
  kCommandChannelList = 7,
  kCommandRescanChannel = 8,
  kCommandAddPid = 9,
  kCommandIgnored10 = 10,
  kCommandRemovePid = 11,
  kCommandGetPreferences = 12,
  kCommandSetPreferences = 13,
  kCommandLocalLogin = 14,
  kCommandProgramInformation = 15,
  kCommandSetProtection = 16,
  kCommandUnlockChannel = 17,
  kCommandIgnored18 = 18,
  kCommandDiseqc = 19,
  kCommandGetSatellitesText = 20,
  kCommandSetSatellitesText = 21,
  kCommandUptime = 22,
  kCommandTransponderList = 23,
  kCommandReboot = 24,
  kCommandUpload = 25,
  kCommandUserList = 26,
  kCommandDeleteUser = 27,
  kCommandSetUser = 28,
  kCommandAbort = 29,
  kCommandTuneDirect = 30,
  kCommandClientVersion = 31,
  kCommandXmltv = 32,
  kCommandResetDecoder = 33,
};

// Every command kind, in order, so tables keyed by kind can check that they
// are complete.
inline constexpr std::array<TClientCommand, 33> kClientCommands{
    kCommandLogin,
    kCommandScanTransponder,
    kCommandSwitchChannel,
    kCommandIgnored3,
    kCommandScanSatellite,
    kCommandSatelliteList,
    kCommandChannelList,
    kCommandRescanChannel,
    kCommandAddPid,
    kCommandIgnored10,
    kCommandRemovePid,
    kCommandGetPreferences,
    kCommandSetPreferences,
    kCommandLocalLogin,
    kCommandProgramInformation,
    kCommandSetProtection,
    kCommandUnlockChannel,
    kCommandIgnored18,
    kCommandDiseqc,
    kCommandGetSatellitesText,
    kCommandSetSatellitesText,
    kCommandUptime,
    kCommandTransponderList,
    kCommandReboot,
    kCommandUpload,
    kCommandUserList,
    kCommandDeleteUser,
    kCommandSetUser,
    kCommandAbort,
    kCommandTuneDirect,
    kCommandClientVersion,
    kCommandXmltv,
    kCommandResetDecoder,
};

}  // namespace quelm
