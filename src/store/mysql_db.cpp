#include "store/mysql_db.h"

#include <fmt/format.h>

#include "platform/files.h"
#include "protocol/numbers.h"
#include "store/hashutils.h"
#include "store/log_file.h"

namespace quelm {
namespace {

int32_t NumberOr(const std::optional<std::string>& field, int32_t fallback) {
  return field ? ParseDecimal(*field).value_or(fallback) : fallback;
}

}  // namespace

TMySQLDB::TMySQLDB(std::string host, std::string database, std::string user, std::string password)
    : connection_(TMySQLParams{std::move(host), std::move(database), std::move(user), std::move(password)}) {
  try {
    connection_.Connect();
  } catch (const EStoreError& e) {
    WriteLog(e.what());
    throw EStoreError("Unable to initialize MySql connection");
  }
  LoadChannels();
}

std::string TMySQLDB::Q(std::string_view value) const {
  auto guard = Lock();
  return "\"" + connection_.Escape(value) + "\"";
}

void TMySQLDB::Execute(const std::string& statement) {
  auto guard = Lock();
  connection_.Execute(statement);
}

std::optional<std::string> TMySQLDB::FirstField(const std::string& statement, std::string_view field) {
  auto rows = connection_.Query(statement);
  if (rows.Empty()) return std::nullopt;
  return rows.Field(0, field);
}

bool TMySQLDB::LoadSatellites(const std::string& cardId) {
  auto guard = Lock();
  auto block = FirstField("select * from satellites where id=" + Q(cardId), "block");
  TLines lines = platform::SplitLines(block.value_or(""));
  // The row holds the card's section without its header.
  lines.insert(lines.begin(), "[" + cardId + "]");
  return ParseSatellites(cardId, lines);
}

void TMySQLDB::StoreSatellitesText(const std::string& cardId, const std::string& text) {
  auto guard = Lock();
  connection_.InTransaction([&] {
    connection_.Execute("delete from satellites where id=" + Q(cardId));
    connection_.Execute("insert into satellites values(" + Q(cardId) + ", " + Q(text) + ")");
  });
}

std::string TMySQLDB::GetSatellitesText(const std::string& cardId) {
  auto guard = Lock();
  return FirstField("select * from satellites where id=" + Q(cardId), "block").value_or("");
}

std::string TMySQLDB::GetSatelliteName(uint16_t position) {
  auto guard = Lock();
  return FirstField(fmt::format("select * from satellite_names where satellite={}", position), "satellite_name")
      .value_or("");
}

void TMySQLDB::GetTransponders(uint16_t position, TTransponders& transponders) {
  auto guard = Lock();
  transponders.clear();
  auto rows = connection_.Query(fmt::format("select * from transponders where satellite={}", position));
  for (std::size_t i = 0; i < rows.Size(); ++i) {
    const auto& polarisation = rows.Field(i, "Pol");
    if (!polarisation || polarisation->empty()) {
      throw EStoreError(fmt::format("A transponder at position {} has no polarisation", position));
    }
    transponders.push_back(TTransponder{position, NumberOr(rows.Field(i, "Freq"), 0), polarisation->front(),
                                        NumberOr(rows.Field(i, "SR"), 0), NumberOr(rows.Field(i, "Fec"), 0)});
  }
}

void TMySQLDB::ReplaceTransponderChannels(const TTransponder& transponder, const TLines& lines) {
  auto guard = Lock();
  const std::string key = Q(TransponderKey(transponder));
  connection_.InTransaction([&] {
    connection_.Execute("delete from channels where transponder=" + key);
    for (const auto& line : lines) {
      connection_.Execute("insert into channels values(" + Q(std::to_string(transponder.Satellite)) + ", " + key +
                          ", " + Q(line) + ")");
    }
  });
  LoadChannels();
}

void TMySQLDB::UpdateChannel(const std::string& line) {
  auto guard = Lock();
  LoadChannels();
  TLines channels = *Channels();
  const std::size_t i = FindStoredChannel(channels, line);
  if (i == channels.size()) return;
  TTransponder transponder;
  TextToTransponder(line, transponder);
  connection_.InTransaction([&] {
    connection_.Execute("delete from channels where data=" + Q(channels[i]));
    connection_.Execute("insert into channels values(" + Q(std::to_string(transponder.Satellite)) + ", " +
                        Q(TransponderKey(transponder)) + ", " + Q(line) + ")");
  });
  channels[i] = line;
  SetChannels(std::move(channels));
}

void TMySQLDB::SetProtection(const std::string& channelKey, int pin) {
  auto guard = Lock();
  connection_.InTransaction([&] {
    connection_.Execute("delete from protection where channel=" + Q(channelKey));
    if (pin != 0) {
      connection_.Execute("insert into protection values(" + Q(channelKey) + ", " + Q(std::to_string(pin)) + ")");
    }
  });
}

int TMySQLDB::GetProtection(const std::string& channelKey) {
  auto guard = Lock();
  return NumberOr(FirstField("select * from protection where channel=" + Q(channelKey), "pin"), 0);
}

void TMySQLDB::GetTransponderChannels(const TTransponder& transponder, TLines& lines) {
  auto guard = Lock();
  auto rows = connection_.Query("select * from channels where transponder=" + Q(TransponderKey(transponder)));
  for (std::size_t i = 0; i < rows.Size(); ++i) lines.push_back(rows.Field(i, "data").value_or(""));
}

int TMySQLDB::CheckLogin(const std::string& user, const std::string& password) {
  auto guard = Lock();
  const std::string head = "select rights from simple_auth where user=" + Q(user) + " and password=";
  // The log must not carry the hash: it would let anyone with the log try
  // passwords offline.
  WriteLog(head + "\"********\"");
  auto rights = FirstField(head + Q(Sha1Hex(password)), "rights");
  return rights ? ParseIniInteger(*rights).value_or(-1) : -1;
}

void TMySQLDB::LoadChannels() {
  auto guard = Lock();
  auto rows = connection_.Query("select * from channels");
  TLines channels;
  channels.reserve(rows.Size());
  for (std::size_t i = 0; i < rows.Size(); ++i) channels.push_back(rows.Field(i, "data").value_or(""));
  SetChannels(std::move(channels));
}

std::string TMySQLDB::GetUserPreferences(const std::string& user) {
  auto guard = Lock();
  return FirstField("select * from user_pref where user=" + Q(user), "preferences").value_or("");
}

void TMySQLDB::SetUserPreferences(const std::string& user, const std::string& text) {
  auto guard = Lock();
  connection_.InTransaction([&] {
    connection_.Execute("delete from user_pref where user=" + Q(user));
    connection_.Execute("insert into user_pref values(" + Q(user) + ", " + Q(text) + ")");
  });
}

void TMySQLDB::ListUsers(TLines& users) {
  auto guard = Lock();
  users.clear();
  auto rows = connection_.Query("select user from simple_auth");
  for (std::size_t i = 0; i < rows.Size(); ++i) users.push_back(rows.Field(i, "user").value_or(""));
}

void TMySQLDB::SetUser(const std::string& user, const std::string& passwordHash, int rights) {
  auto guard = Lock();
  connection_.InTransaction([&] {
    connection_.Execute("delete from simple_auth where user=" + Q(user));
    connection_.Execute("insert into simple_auth values(" + Q(user) + ", " + Q(passwordHash) + ", " +
                        Q(std::to_string(rights)) + ")");
  });
}

void TMySQLDB::DeleteUser(const std::string& user) {
  auto guard = Lock();
  connection_.InTransaction([&] {
    connection_.Execute("delete from simple_auth where user=" + Q(user));
    connection_.Execute("delete from user_pref where user=" + Q(user));
  });
}

void TMySQLDB::DeleteTransponderChannels(const TTransponder& transponder) {
  auto guard = Lock();
  connection_.Execute("delete from channels where transponder=" + Q(TransponderKey(transponder)));
  LoadChannels();
}

}  // namespace quelm
