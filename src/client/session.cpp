/*
 * Builds a command-line session on TProtocolClient. Open connects, reads the greeting, logs in
 * under one deadline and records the rights; Send and SendText then issue commands, while Next,
 * Expect and Sync read replies. Next is the single reader: it hands unasked status, signal, EPG
 * and EMM messages to the callbacks and returns anything else. Expect filters Next's output down
 * to the wanted kinds. Every failure is thrown as an EClientError carrying an exit status.
 */
#include "client/session.h"

#include <algorithm>

#include "protocol/framing.h"

namespace quelm::client {
namespace {

// Matches the server's error text by prefix or exactly; any unknown text counts as a protocol
// failure.
int LoginFailureCode(const std::string& text) {
  if (text.starts_with("Server locked by") || text.starts_with("Server busy")) return kExitRefused;
  if (text == "Wrong username/password" || text == "Account disabled") return kExitLoginFailed;
  return kExitProtocol;
}

}  // namespace

// Negative remainders become 0, so an expired deadline gives a zero-wait read.
milliseconds Left(std::chrono::steady_clock::time_point deadline) {
  return std::max(milliseconds(0),
                  std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
}

EClientError NotAllowed() {
  return EClientError(kExitNotAllowed, "the server refused the command (not allowed with this login's rights)");
}

void TClientSession::Open(const TLoginOptions& options) {
  timeout_ = options.Timeout;
  host_ = options.Host;
  const std::string where = options.Host + ":" + std::to_string(options.Port);
  // Counts the "user:password" text: user, colon, then password. The check is skipped for a local
  // login, which sends no credentials.
  if (!options.Local && options.User.size() + 1 + options.Password.size() > kMaxLoginText)
    throw EClientError(kExitUsage, "user name and password are longer than a login can carry (255 bytes)");
  // One deadline for the whole login, however the server paces it.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  const std::string failure = client_.Connect(options.Host, options.Port, timeout_);
  if (!failure.empty())
    throw EClientError(kExitNoServer, "cannot connect to " + where + ": " + failure + " (is the server running?)");
  const std::optional<TGreeting> greeting = client_.ReadGreeting(Left(deadline));
  if (!greeting) throw EClientError(kExitProtocol, "no greeting from " + where + " (is it a Quelm server?)");
  // A refused greeting ends in a refused login; no need to send credentials.
  if (greeting->Refused) throw EClientError(kExitRefused, "server refused the connection: " + greeting->Text);
  greeting_ = greeting->Text;

  const bool sent = options.Local ? client_.SendLocalLogin() : client_.SendLogin(options.User, options.Password);
  if (!sent) throw EClientError(kExitProtocol, "connection lost while logging in");
  const TReadResult reply = client_.Read(Left(deadline));
  if (reply.Status == TReadStatus::Timeout) throw EClientError(kExitTimeout, "no reply to the login");
  if (reply.Status != TReadStatus::Ok) throw EClientError(kExitProtocol, "the server closed the connection at login");
  const TMessage& message = reply.Message;
  if (message.Kind == kErrorMessage) {
    std::string text = message.Text();
    // A local login from another machine is answered with "Protocol error"; it is reported as a
    // login failure with a hint.
    if (options.Local && text == "Protocol error")
      throw EClientError(kExitLoginFailed,
                         "login without password refused: it works only on the server's own machine (use --user)");
    throw EClientError(LoginFailureCode(text), "login failed: " + text);
  }
  // A valid reply carries exactly four bytes: the rights, read big-endian.
  if (message.Kind != kLoginReply || message.Payload.size() != 4)
    throw EClientError(kExitProtocol, "unexpected reply to the login (message " + std::to_string(message.Kind) + ")");
  const auto& p = message.Payload;
  rights_ = ReadBigEndian32(std::span<const uint8_t, 4>(p.data(), 4));
  if (!client_.SendClientVersion()) throw EClientError(kExitProtocol, "connection lost after the login");
}

void TClientSession::Send(TClientCommand kind, std::span<const uint8_t> payload) {
  // Param 1 marks a command with a payload, 0 one without.
  if (!client_.Send(kind, payload.empty() ? 0 : 1, payload))
    throw EClientError(kExitProtocol, "connection to the server lost");
}

void TClientSession::SendText(TClientCommand kind, std::string_view text) {
  if (!client_.SendText(kind, text)) throw EClientError(kExitProtocol, "connection to the server lost");
}

std::optional<TMessage> TClientSession::Next(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Unasked messages are consumed by the callbacks and loop back with the time left, so they never
  // count as the reply.
  for (bool first = true;; first = false) {
    // Messages already buffered come without a wait, so a server that floods
    // unasked ones would otherwise hold this loop past its deadline.
    if (!first && std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    TReadResult result = client_.Read(Left(deadline));
    if (result.Status == TReadStatus::Timeout) return std::nullopt;
    if (result.Status == TReadStatus::Malformed)
      throw EClientError(kExitProtocol, "the server sent a malformed message");
    if (result.Status == TReadStatus::Closed) throw EClientError(kExitProtocol, "the server closed the connection");
    TMessage& message = result.Message;
    switch (message.Kind) {
      // An error message ends the session by throwing, rather than being returned.
      case kErrorMessage: throw EClientError(kExitProtocol, "the server closed the connection: " + message.Text());
      case kStatusLine:
        if (OnStatus) OnStatus(message.Text());
        break;
      case kSignalReport:
        if (OnSignal) OnSignal(message.Payload);
        break;
      case kEpgLines:
        if (OnEpg) OnEpg(message.Payload);
        break;
      case kEmmList:
        if (OnEmm) OnEmm(message.Payload);
        break;
      default: return std::move(message);
    }
  }
}

TMessage TClientSession::Expect(std::initializer_list<TServerMessage> kinds, milliseconds timeout,
                                std::vector<TMessage>* others) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (bool first = true;; first = false) {
    std::optional<TMessage> message;
    // After the first pass, Next is called only while time is left; an expired deadline throws a
    // time-out even if messages are still buffered. kRefused in place of the reply throws
    // NotAllowed.
    if (first || std::chrono::steady_clock::now() < deadline) message = Next(Left(deadline));
    if (!message) throw EClientError(kExitTimeout, "no reply from the server in time");
    if (std::find(kinds.begin(), kinds.end(), message->Kind) != kinds.end()) return std::move(*message);
    if (message->Kind == kRefused) throw NotAllowed();
    if (others != nullptr && !KeepPassedOver(*others, std::move(*message)))
      throw EClientError(kExitProtocol, "the server sent too many other messages before its reply");
  }
}

// The uptime reply itself is not returned, only the messages read before it.
std::vector<TMessage> TClientSession::Sync(milliseconds timeout) {
  Send(kCommandUptime);
  std::vector<TMessage> between;
  Expect({kUptime}, timeout, &between);
  return between;
}

}  // namespace quelm::client
