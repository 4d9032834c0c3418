// Administration: users, PINs, the card, the decoder and the machine.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "client/cli.h"
#include "client/output.h"
#include "platform/ansi_text.h"
#include "protocol/upload.h"
#include "store/hashutils.h"

namespace quelm::client {
namespace {

std::vector<std::string> UsersIn(const std::vector<TMessage>& messages) {
  for (const TMessage& message : messages)
    if (message.Kind == kUserList) return SplitTextList(message.Text());
  return {};
}

// Runs a command without a reply of its own and reports the status lines
// it caused; message 19 means the rights were not enough.
void RunAndReport(TCli& cli, TClientCommand kind, std::span<const uint8_t> payload) {
  TClientSession& session = cli.Session();
  session.OnStatus = [&](const std::string& line) { cli.Note(platform::AnsiToUtf8(line)); };
  session.Send(kind, payload);
  session.Sync(cli.Timeout());
}

std::string NameArgument(const std::string& utf8) {
  const std::string name = platform::Utf8ToAnsi(utf8);
  if (name.empty() || std::any_of(name.begin(), name.end(), [](char c) { return static_cast<uint8_t>(c) < 0x20; }))
    throw EClientError(kExitUsage, "a user name must not be empty or hold control characters");
  return name;
}

}  // namespace

int AddUser(TCli& cli) {
  const std::string name = NameArgument(cli.Positional[0]);
  const long rights = cli.Number("rights", 0, 0, 2);
  const std::string password =
      platform::Utf8ToAnsi(cli.Secret("new-password", "New password for " + cli.Positional[0] + ": ", true));
  // The server checks logins against the hash of the trimmed password.
  const std::string_view trimmed = TrimControls(password);
  if (trimmed.empty()) throw EClientError(kExitUsage, "the password must not be empty");
  TClientSession& session = cli.LogIn();
  session.SendText(kCommandSetUser, name + "\r\n" + Sha1Hex(trimmed) + "\r\n" + std::to_string(rights) + "\r\n");
  const std::vector<std::string> users = UsersIn(session.Sync(cli.Timeout()));
  if (std::find(users.begin(), users.end(), name) == users.end())
    throw EClientError(kExitFailed, "the server did not store the user " + cli.Positional[0]);
  fmt::print(cli.Out, "User {} stored with rights {}.\n", cli.Positional[0], rights);
  return kExitOk;
}

int DeleteUser(TCli& cli) {
  const std::string name = NameArgument(cli.Positional[0]);
  TClientSession& session = cli.LogIn();
  session.Send(kCommandUserList);
  const std::vector<std::string> before = SplitTextList(session.Expect({kUserList}, cli.Timeout()).Text());
  const auto same = [&](const std::string& user) { return platform::Utf8ToAnsi(platform::AnsiToUtf8(user)) == name; };
  if (std::none_of(before.begin(), before.end(), same))
    throw EClientError(kExitFailed, "there is no user " + cli.Positional[0]);
  session.SendText(kCommandDeleteUser, name);
  const std::vector<std::string> after = UsersIn(session.Sync(cli.Timeout()));
  if (std::any_of(after.begin(), after.end(), same))
    throw EClientError(kExitFailed, "the server could not delete the user " + cli.Positional[0]);
  fmt::print(cli.Out, "User {} deleted.\n", cli.Positional[0]);
  return kExitOk;
}

int SetPin(TCli& cli) {
  cli.LogIn();
  const TChannelRow channel = cli.FindChannel(cli.Positional[0]);
  const std::string text = cli.Secret("pin", "New PIN of " + channel.Name + " (0 removes it): ", true);
  char* end = nullptr;
  errno = 0;
  const long long code = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || errno != 0 || code < INT32_MIN || code > INT32_MAX)
    throw EClientError(kExitUsage, "a PIN is a whole number");
  if (channel.Key.size() > 255) throw EClientError(kExitUsage, "channel key too long");
  std::vector<uint8_t> payload(5 + channel.Key.size());
  const auto value = static_cast<uint32_t>(static_cast<int32_t>(code));
  for (int i = 0; i < 4; ++i) payload[static_cast<std::size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
  payload[4] = static_cast<uint8_t>(channel.Key.size());
  std::memcpy(payload.data() + 5, channel.Key.data(), channel.Key.size());
  RunAndReport(cli, kCommandSetProtection, payload);
  if (code != 0) {
    // The server does not answer; a switch does: a protected channel is
    // refused without tuning. (A file store without DB/protection.cfg
    // keeps no PINs, and then this switch goes through.)
    cli.Session().OnStatus = nullptr;
    cli.Session().SendText(kCommandSwitchChannel, channel.Key);
    const std::vector<TMessage> replies = cli.Session().Sync(milliseconds(60000));
    if (std::none_of(replies.begin(), replies.end(), [](const TMessage& m) { return m.Kind == kChannelProtected; }))
      throw EClientError(kExitFailed,
                         "the server did not keep the PIN (a file store keeps PINs only when its "
                         "DB/protection.cfg exists)");
  }
  fmt::print(cli.Out, "{} {}.\n", TerminalText(channel.Name),
             code == 0 ? "is no longer protected" : "is protected now");
  return kExitOk;
}

int SendDiseqcCommand(TCli& cli) {
  cli.LogIn();
  const std::string& text = cli.Positional[0];
  RunAndReport(cli, kCommandDiseqc, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return kExitOk;
}

int TuneCommand(TCli& cli) {
  TLnbTuning tuning;
  auto number = [](const std::string& text, const char* what) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || value < 0 || value > 1000000)
      throw EClientError(kExitUsage, std::string(what) + " must be a whole number");
    return static_cast<int32_t>(value);
  };
  tuning.Frequency = number(cli.Positional[0], "FREQUENCY");
  tuning.LoFrequency = number(cli.Positional[1], "LOF");
  tuning.Polarisation = PolarisationArgument(cli.Positional[2]);
  tuning.SymbolRate = number(cli.Positional[3], "SYMBOLRATE");
  tuning.Tone = cli.Has("tone") ? 1 : 0;
  cli.LogIn();
  std::array<uint8_t, TLnbTuning::WireSize> payload{};
  tuning.Write(payload);
  RunAndReport(cli, kCommandTuneDirect, payload);
  return kExitOk;
}

int ResetSiCommand(TCli& cli) {
  cli.LogIn();
  RunAndReport(cli, kCommandResetDecoder, {});
  fmt::print(cli.Out, "Service-information decoder reset.\n");
  return kExitOk;
}

int RebootCommand(TCli& cli) {
  if (!cli.Has("yes")) throw EClientError(kExitUsage, "reboot needs --yes");
  TClientSession& session = cli.LogIn();
  // Rights are checked when the command's turn comes; a refusal arrives as
  // message 19, success as the connection closing.
  session.Send(kCommandReboot);
  session.Send(kCommandUptime);
  try {
    const auto deadline = std::chrono::steady_clock::now() + cli.Timeout();
    for (bool first = true;; first = false) {
      std::optional<TMessage> message;
      if (first || Left(deadline) > milliseconds(0)) message = session.Next(Left(deadline));
      if (!message) throw EClientError(kExitTimeout, "the server neither rebooted nor refused in time");
      if (message->Kind == kRefused) throw NotAllowed();
      if (message->Kind == kUptime) {
        fmt::print(cli.Out, "Reboot requested; the server's machine is restarting.\n");
        return kExitOk;
      }
    }
  } catch (const EClientError& e) {
    if (e.ExitCode != kExitProtocol) throw;
    fmt::print(cli.Out, "The server has closed.\n");
    return kExitOk;
  }
}

namespace {
constexpr const char* kUploadDone = "Restart for applying server upload";
}  // namespace

int UploadCommand(TCli& cli) {
  const std::string& path = cli.Positional.at(0);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EClientError(kExitUsage, "cannot read " + path);
  std::vector<uint8_t> payload(kDigestField, 0);
  payload.insert(payload.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (payload.size() > static_cast<std::size_t>(kMaxUploadLength))
    throw EClientError(kExitUsage, path + " is larger than the server accepts");
  std::stringstream bytes(std::string(payload.begin() + kDigestField, payload.end()));
  const std::string digest = Sha1HexOfStream(bytes);
  payload[0] = static_cast<uint8_t>(digest.size());
  std::memcpy(payload.data() + 1, digest.data(), digest.size());

  TClientSession& session = cli.LogIn();
  bool mismatch = false;
  session.OnStatus = [&](const std::string& line) {
    cli.Note(platform::AnsiToUtf8(line));
    if (line.ends_with("] Hash mistmatch") || line.ends_with("] Uploaded file is not a program")) mismatch = true;
  };
  // The uptime reply marks the end of a failed upload; a good one ends
  // with the server closing the connection with its reason.
  session.Send(kCommandUpload, payload);
  session.Send(kCommandUptime);
  try {
    const auto deadline = std::chrono::steady_clock::now() + cli.Timeout();
    for (bool first = true;; first = false) {
      std::optional<TMessage> message;
      if (first || Left(deadline) > milliseconds(0)) message = session.Next(Left(deadline));
      if (!message) throw EClientError(kExitTimeout, "the server did not answer the upload in time");
      if (message->Kind == kRefused)
        throw EClientError(kExitNotAllowed,
                           "the server refused the upload (it runs on a desktop, or this login "
                           "is no administrator)");
      if (message->Kind == kUptime) {
        if (mismatch) throw EClientError(kExitFailed, "the server did not install the upload");
        throw EClientError(kExitFailed, "the server did not confirm the upload");
      }
    }
  } catch (const EClientError& e) {
    if (e.ExitCode != kExitProtocol || std::string_view(e.what()).find(kUploadDone) == std::string_view::npos) throw;
    fmt::print(cli.Out, "Uploaded; the server's machine is restarting to run it.\n");
    return kExitOk;
  }
}

}  // namespace quelm::client
