#pragma once

// A logged-in control connection as a command-line program uses it: the
// login with its clear failures, messages that arrive unasked (signal
// reports, status lines, EPG, EMM lists) handed to callbacks, and waits for
// the replies of a command.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/protocol_client.h"
#include "protocol/message_kinds.h"

namespace quelm::client {

// Exit statuses of the program, one per kind of failure.
enum TExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,         // the server did the command and reported failure
  kExitUsage = 2,          // bad arguments
  kExitNoServer = 3,       // nothing to connect to
  kExitRefused = 4,        // another client holds the server, or it is busy
  kExitLoginFailed = 5,    // wrong user or password, disabled, local login refused
  kExitTimeout = 6,        // no reply in time
  kExitProtocol = 7,       // connection lost or a reply that makes no sense
  kExitNotAllowed = 8,     // the server refused the command (rights)
  kExitInterrupted = 130,  // stopped by Ctrl-C
};

class EClientError : public std::runtime_error {
 public:
  EClientError(int exitCode, const std::string& message) : std::runtime_error(message), ExitCode(exitCode) {}
  int ExitCode;
};

struct TLoginOptions {
  std::string Host = "127.0.0.1";
  uint16_t Port = 15536;
  bool Local = true;  // log in without a password (only from the server's machine)
  std::string User;
  std::string Password;
  milliseconds Timeout{10000};
};

class TClientSession {
 public:
  // Connects, logs in and reports the client version; throws EClientError.
  void Open(const TLoginOptions& options);

  int Rights() const { return rights_; }
  // The server's greeting text ("Available satellites: ...").
  const std::string& GreetingText() const { return greeting_; }
  int ConnectionKey() const { return client_.LastKey(); }
  const std::string& Host() const { return host_; }
  TProtocolClient& Connection() { return client_; }
  milliseconds Timeout() const { return timeout_; }

  // Unasked messages; each may be left empty.
  std::function<void(const std::string&)> OnStatus;           // status line
  std::function<void(const std::vector<uint8_t>&)> OnSignal;  // 35-byte report
  std::function<void(const std::vector<uint8_t>&)> OnEpg;     // UTF-16LE lines
  std::function<void(const std::vector<uint8_t>&)> OnEmm;     // 129-byte list

  void Send(TClientCommand kind, std::span<const uint8_t> payload = {});
  void SendText(TClientCommand kind, std::string_view text);

  // The next message that is not an unasked one, or nothing when `timeout`
  // passes first. Throws when the connection ends.
  std::optional<TMessage> Next(milliseconds timeout);
  // Reads until one of `kinds` arrives; message 19 in its place throws.
  // Messages passed over go to `others` when given.
  TMessage Expect(std::initializer_list<TServerMessage> kinds, milliseconds timeout,
                  std::vector<TMessage>* others = nullptr);
  // Sends a command whose reply always comes (the uptime) and reads up to
  // its reply, so everything queued before it has arrived: the messages in
  // between are returned; message 19 among them throws. Commands run in
  // order, so this ends any command whose replies are optional.
  std::vector<TMessage> Sync(milliseconds timeout);

 private:
  TProtocolClient client_;
  std::string host_;
  int rights_ = -1;
  std::string greeting_;
  milliseconds timeout_{10000};
};

// What is left of a wait until `deadline`; 0 once it has passed.
milliseconds Left(std::chrono::steady_clock::time_point deadline);

// The error for a message 19 in reply to a command.
EClientError NotAllowed();

}  // namespace quelm::client
