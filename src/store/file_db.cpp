#include "store/file_db.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/text_case.h"
#include "protocol/numbers.h"
#include "store/hashutils.h"

namespace quelm {
namespace {

constexpr int kFirstTransponderKey = 1;
constexpr int kLastTransponderKey = 999;
constexpr int32_t kDefaultFec = 34;

std::string_view Before(std::string_view text, std::size_t pos) { return text.substr(0, pos); }

// One "DVB" entry: frequency,polarisation,symbol rate[,fec].
std::optional<TTransponder> ParseTransponderEntry(uint16_t position, std::string_view entry) {
  auto comma = entry.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto frequency = ParseDecimal(TrimControls(Before(entry, comma)));
  std::string_view rest = entry.substr(comma + 1);
  comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view polarisation = TrimControls(Before(rest, comma));
  if (polarisation.size() != 1 || std::string_view("HVLRhvlr").find(polarisation[0]) == std::string_view::npos) {
    return std::nullopt;  // "Bad polarization type"
  }
  rest = rest.substr(comma + 1);
  std::optional<int32_t> symbolRate;
  std::optional<int32_t> fec = kDefaultFec;
  if (comma = rest.find(','); comma != std::string_view::npos) {
    symbolRate = ParseDecimal(TrimControls(Before(rest, comma)));
    fec = ParseDecimal(TrimControls(rest.substr(comma + 1)));
  } else {
    symbolRate = ParseDecimal(TrimControls(rest));
  }
  if (!frequency || !symbolRate || !fec) return std::nullopt;
  return TTransponder{position, *frequency, polarisation[0], *symbolRate, *fec};
}

// The name of a protection line: the text before its first "=".
bool IsProtectionOf(std::string_view line, std::string_view key) {
  auto eq = line.find('=');
  return eq != std::string_view::npos && SameText(line.substr(0, eq), key);
}

bool CanWriteInto(const std::string& folder) { return ::access(folder.c_str(), W_OK) == 0; }

}  // namespace

bool IsSafeUserFileName(const std::string& user) {
  if (user.empty() || user.find("..") != std::string::npos) return false;
  return std::none_of(user.begin(), user.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 32 || u == 127;
  });
}

bool ChannelOnTransponder(std::string_view line, const TTransponder& transponder) {
  TTransponder parsed;
  return TextToTransponder(line, parsed) && parsed.Satellite == transponder.Satellite &&
         parsed.Frequency == transponder.Frequency && parsed.SymbolRate == transponder.SymbolRate &&
         UpperChar(parsed.Polarisation) == UpperChar(transponder.Polarisation);
}

namespace {
std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}
}  // namespace

TFileDB::TFileDB(std::string basePath) : base_(WithSlash(std::move(basePath))), fileLock_(DbPath("quelm.lock")) {
  LoadChannels();
}

void TFileDB::Save(const std::string& path, const TLines& lines) {
  if (!platform::SaveLines(path, lines)) throw EStoreError(fmt::format("Unable to write to {}", path));
}

std::string TFileDB::TransponderFile(uint16_t position) const {
  return fmt::format("{}Transponders/{:04d}.ini", base_, position);
}

std::string TFileDB::UserFile(const std::string& user) const {
  const std::string wanted = user + ".cfg";
  const std::string exact = DbPath("Users/" + wanted);
  if (platform::FileExists(exact)) return exact;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(DbPath("Users"), ec)) {
    if (SameText(entry.path().filename().string(), wanted)) return entry.path().string();
  }
  return exact;
}

bool TFileDB::LoadSatellites(const std::string& cardId) {
  auto guard = Lock();
  auto lines = platform::LoadLines(DbPath("satellites.cfg"));
  if (!lines) return false;
  return ParseSatellites(cardId, *lines);
}

void TFileDB::StoreSatellitesText(const std::string& /*cardId*/, const std::string& text) {
  auto turn = WriteTurn();
  const std::string current = DbPath("satellites.cfg");
  const std::string old = DbPath("satellites.old");
  // The previous text becomes the .old file by a second name, and the new
  // text replaces the current file atomically: a failed write leaves the
  // card's set-up as it was.
  platform::RemoveFile(old);
  if (!platform::LinkFile(current, old)) {
    if (auto previous = platform::ReadFile(current)) platform::WriteFileAtomic(old, *previous);
  }
  Save(current, platform::SplitLines(text));
}

std::string TFileDB::GetSatellitesText(const std::string& /*cardId*/) {
  auto guard = Lock();
  auto lines = platform::LoadLines(DbPath("satellites.cfg"));
  return lines ? platform::JoinLines(*lines) : std::string();
}

std::string TFileDB::GetSatelliteName(uint16_t position) {
  auto guard = Lock();
  auto ini = platform::IniFile::Load(TransponderFile(position));
  if (!ini) return {};
  return ini->ReadString("SATTYPE", "2").value_or("");
}

void TFileDB::GetTransponders(uint16_t position, TTransponders& transponders) {
  auto guard = Lock();
  transponders.clear();
  auto ini = platform::IniFile::Load(TransponderFile(position));
  if (!ini) return;
  for (int key = kFirstTransponderKey; key <= kLastTransponderKey; ++key) {
    auto entry = ini->ReadString("DVB", std::to_string(key));
    if (!entry || entry->empty()) continue;
    if (auto transponder = ParseTransponderEntry(position, *entry)) transponders.push_back(*transponder);
  }
}

void TFileDB::LoadChannels() {
  auto guard = Lock();
  if (auto lines = platform::LoadLines(DbPath("channels.cfg"))) SetChannels(std::move(*lines));
}

TLines TFileDB::ChannelsWithout(const TTransponder& transponder) {
  LoadChannels();
  TLines channels = *Channels();
  std::erase_if(channels, [&](const std::string& line) { return ChannelOnTransponder(line, transponder); });
  return channels;
}

void TFileDB::WriteChannels(const TLines& channels) {
  // The cache follows the file only once the file holds the change.
  Save(DbPath("channels.cfg"), channels);
  SetChannels(channels);
}

void TFileDB::ReplaceTransponderChannels(const TTransponder& transponder, const TLines& lines) {
  auto turn = WriteTurn();
  TLines channels = ChannelsWithout(transponder);
  channels.insert(channels.end(), lines.begin(), lines.end());
  WriteChannels(channels);
}

void TFileDB::DeleteTransponderChannels(const TTransponder& transponder) {
  auto turn = WriteTurn();
  WriteChannels(ChannelsWithout(transponder));
}

void TFileDB::GetTransponderChannels(const TTransponder& transponder, TLines& lines) {
  auto guard = Lock();
  LoadChannels();
  auto channels = Channels();
  for (const auto& line : *channels) {
    if (ChannelOnTransponder(line, transponder)) lines.push_back(line);
  }
}

void TFileDB::UpdateChannel(const std::string& line) {
  auto turn = WriteTurn();
  LoadChannels();
  TTransponder parsed;
  TChannel channel;
  if (!TextToChannel(line, channel) || !TextToTransponder(line, parsed)) return;
  TLines channels = *Channels();
  // Written back also when nothing matched.
  if (std::size_t i = FindStoredChannel(channels, line); i < channels.size()) channels[i] = line;
  WriteChannels(channels);
}

void TFileDB::SetProtection(const std::string& channelKey, int pin) {
  auto turn = WriteTurn();
  const std::string path = DbPath("protection.cfg");
  auto lines = platform::LoadLines(path);
  if (!lines) return;  // this store never creates the file
  std::string entry = channelKey + "=" + std::to_string(pin);
  auto it =
      std::find_if(lines->begin(), lines->end(), [&](const std::string& l) { return IsProtectionOf(l, channelKey); });
  if (it != lines->end()) {
    *it = std::move(entry);
  } else {
    lines->push_back(std::move(entry));
  }
  Save(path, *lines);
}

int TFileDB::GetProtection(const std::string& channelKey) {
  auto guard = Lock();
  auto lines = platform::LoadLines(DbPath("protection.cfg"));
  if (!lines) return 0;
  for (const auto& line : *lines) {
    if (IsProtectionOf(line, channelKey)) return ParseDecimal(line.substr(line.find('=') + 1)).value_or(0);
  }
  return 0;
}

int TFileDB::CheckLogin(const std::string& user, const std::string& password) {
  auto guard = Lock();
  auto ini = platform::IniFile::Load(DbPath("simple_auth.cfg"));
  if (!ini) return -1;
  auto value = ini->ReadString(user, Sha1Hex(password));
  if (!value) return -1;
  return ParseIniInteger(*value).value_or(-1);
}

std::string TFileDB::GetUserPreferences(const std::string& user) {
  auto guard = Lock();
  if (!IsSafeUserFileName(user)) return {};
  auto lines = platform::LoadLines(UserFile(user));
  return lines ? platform::JoinLines(*lines) : std::string();
}

void TFileDB::SetUserPreferences(const std::string& user, const std::string& text) {
  auto turn = WriteTurn();
  if (!IsSafeUserFileName(user)) return;
  Save(UserFile(user), platform::SplitLines(text));
}

void TFileDB::ListUsers(TLines& users) {
  auto guard = Lock();
  users.clear();
  if (auto ini = platform::IniFile::Load(DbPath("simple_auth.cfg"))) users = ini->SectionNames();
}

void TFileDB::SetUser(const std::string& user, const std::string& passwordHash, int rights) {
  auto turn = WriteTurn();
  const std::string path = DbPath("simple_auth.cfg");
  const auto failure = EStoreError(fmt::format("Unable to write to {}", path));
  // An existing file that cannot be read must not be replaced by one user.
  auto ini = platform::FileExists(path) ? platform::IniFile::Load(path) : platform::IniFile();
  if (!ini) throw failure;
  ini->EraseSection(user);
  if (!ini->WriteString(user, passwordHash, std::to_string(rights)) || !ini->Save(path)) throw failure;
}

void TFileDB::DeleteUser(const std::string& user) {
  auto turn = WriteTurn();
  const std::string path = DbPath("simple_auth.cfg");
  const auto failure = EStoreError(fmt::format("Unable to write to {}", path));
  auto ini = platform::FileExists(path) ? platform::IniFile::Load(path) : platform::IniFile();
  if (!ini) throw failure;
  if (ini->EraseSection(user)) {
    if (!ini->Save(path)) throw failure;
  } else if (!CanWriteInto(DbPath(""))) {
    throw failure;
  }
  if (IsSafeUserFileName(user)) platform::RemoveFile(UserFile(user));
}

}  // namespace quelm
