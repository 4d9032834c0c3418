#pragma once

#include <string>

#include "platform/file_lock.h"
#include "store/base_db.h"

namespace quelm {

// The store in plain files under the base folder: DB/satellites.cfg,
// DB/channels.cfg, DB/protection.cfg, DB/simple_auth.cfg, DB/Users/<user>.cfg
// and the operator's Transponders/NNNN.ini. File errors give neutral results
// to reads; a write that fails raises EStoreError and changes nothing.
// Several servers (one per card) may share the folder: every change is a
// read-modify-write under a lock on DB/quelm.lock that they all honour.
class TFileDB : public TBaseDB {
 public:
  explicit TFileDB(std::string basePath);

  bool LoadSatellites(const std::string& cardId) override;
  void StoreSatellitesText(const std::string& cardId, const std::string& text) override;
  std::string GetSatellitesText(const std::string& cardId) override;
  std::string GetSatelliteName(uint16_t position) override;
  void GetTransponders(uint16_t position, TTransponders& transponders) override;
  void ReplaceTransponderChannels(const TTransponder& transponder, const TLines& lines) override;
  void UpdateChannel(const std::string& line) override;
  void SetProtection(const std::string& channelKey, int pin) override;
  int GetProtection(const std::string& channelKey) override;
  void GetTransponderChannels(const TTransponder& transponder, TLines& lines) override;
  int CheckLogin(const std::string& user, const std::string& password) override;
  void LoadChannels() override;
  std::string GetUserPreferences(const std::string& user) override;
  void SetUserPreferences(const std::string& user, const std::string& text) override;
  void ListUsers(TLines& users) override;
  void SetUser(const std::string& user, const std::string& passwordHash, int rights) override;
  void DeleteUser(const std::string& user) override;
  void DeleteTransponderChannels(const TTransponder& transponder) override;

  const std::string& BaseFolder() const { return base_; }

 private:
  std::string DbPath(const std::string& name) const { return base_ + "DB/" + name; }
  std::string TransponderFile(uint16_t position) const;
  // DB/Users/<user>.cfg, or an existing file whose name differs only in
  // letter case: logins ignore case, so preferences must too.
  std::string UserFile(const std::string& user) const;
  // Channels with every line of the transponder removed (after a reload).
  TLines ChannelsWithout(const TTransponder& transponder);
  void WriteChannels(const TLines& channels);
  void Save(const std::string& path, const TLines& lines);

  // This process's turn and the other processes' turn, in that order.
  struct TWriteTurn {
    std::unique_lock<std::recursive_mutex> Process;
    platform::TFileLockHold Machine;
  };
  TWriteTurn WriteTurn() { return {Lock(), platform::TFileLockHold(fileLock_)}; }

  std::string base_;
  platform::TFileLock fileLock_;
};

// A user name may become a file name only when it cannot leave DB/Users/ or
// name something else: not empty, no "/", "\", "..", NUL or control characters.
bool IsSafeUserFileName(const std::string& user);

// Whether a channel line lies on the transponder: same position, frequency
// and symbol rate, polarisation letters equal in any case.
bool ChannelOnTransponder(std::string_view line, const TTransponder& transponder);

}  // namespace quelm
