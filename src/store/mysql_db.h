#pragma once

#include <string>
#include <string_view>

#include "store/base_db.h"
#include "store/mysql_connection.h"

namespace quelm {

// The store in seven MySQL tables (sql/schema.sql), shared by several
// servers. Every value placed into a statement is escaped. SQL errors raise
// EStoreError; after a lost connection the next operation reconnects.
class TMySQLDB : public TBaseDB {
 public:
  // Connects (port 3306) and loads the channels; throws EStoreError
  // "Unable to initialize MySql connection" when the connection fails.
  TMySQLDB(std::string host, std::string database, std::string user, std::string password);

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

  // For the converter: a statement without result, and a value as an
  // escaped literal between double quotes.
  void Execute(const std::string& statement);
  std::string Q(std::string_view value) const;

 private:
  // The first row's field, or nullopt when there is no row or it is NULL.
  std::optional<std::string> FirstField(const std::string& statement, std::string_view field);

  TMySQLConnection connection_;
};

}  // namespace quelm
