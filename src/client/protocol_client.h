#pragma once

// A client of the control protocol over plain BSD sockets: greeting,
// login, commands and a message reader with time-outs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket_api.h"
#include "protocol/greeting.h"
#include "protocol/scrambler.h"

namespace quelm::client {

using std::chrono::milliseconds;

// Generous: waits end early when what they wait for arrives.
constexpr milliseconds kDefaultTimeout{10000};
// What the executor takes for a current client (15 January 2006).
constexpr double kClientVersion = 38732.0;
// The descrambler's limit: a longer credential text never logs in.
constexpr std::size_t kMaxLoginText = kMaxCredentialLength;

struct TMessage {
  int32_t Kind = 0;
  int32_t Param = 0;
  std::vector<uint8_t> Payload;

  std::string Text() const { return std::string(Payload.begin(), Payload.end()); }
};

enum class TReadStatus {
  Ok,
  Timeout,    // no whole message in time; what arrived is kept for the next read
  Closed,     // the server closed the connection (or it broke)
  Malformed,  // a negative or absurd length; the connection is closed
};

struct TReadResult {
  TReadStatus Status = TReadStatus::Closed;
  TMessage Message;
};

using ::quelm::TGreeting;

// 127.0.0.1:port as a socket address.
sockaddr_in LoopbackAddress(uint16_t port);

// The greeting of a kind 0, param 1, 262-byte message; nothing otherwise.
std::optional<TGreeting> ParseGreeting(const TMessage& message);

// Bounds of what a client keeps while it waits for one reply: a server
// that floods it with other messages cannot make it grow without end.
constexpr std::size_t kMaxPassedOverMessages = 4096;
constexpr std::size_t kMaxPassedOverBytes = 64 * 1024 * 1024;
// Adds `message` to `others` unless that would pass the bounds (false).
bool KeepPassedOver(std::vector<TMessage>& others, TMessage message);

class TProtocolClient {
 public:
  TProtocolClient() = default;
  ~TProtocolClient();
  TProtocolClient(const TProtocolClient&) = delete;
  TProtocolClient& operator=(const TProtocolClient&) = delete;

  // Connects to 127.0.0.1:port.
  bool Connect(uint16_t port, milliseconds timeout = kDefaultTimeout);
  // Connects to an IPv4 address or host name; the error text on failure.
  std::string Connect(const std::string& host, uint16_t port, milliseconds timeout = kDefaultTimeout);
  int Socket() const { return fd_; }
  // True when a whole message is waiting in the buffer.
  bool HasMessage() const;
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  // Reads the first message; its key is kept for SendLogin.
  std::optional<TGreeting> ReadGreeting(milliseconds timeout = kDefaultTimeout);

  // Kind 0, param 2, the scrambled "user:password".
  bool SendLogin(std::string_view user, std::string_view password);
  // The same with any credential text and key.
  bool SendLoginText(std::string_view text, uint32_t key);
  // Kind 14, length 0: the local login without password.
  bool SendLocalLogin();
  // Connects, logs in from the local machine (waiting for the reply) and
  // reports a current client version.
  bool LogInLocally(uint16_t port);
  // Kind 31 with the version as a little-endian double.
  bool SendClientVersion(double version = kClientVersion);

  bool Send(int32_t kind, int32_t param = 0, std::span<const uint8_t> payload = {});
  bool SendText(int32_t kind, std::string_view text, int32_t param = 2);
  // Any bytes, e.g. a header whose length does not match what follows.
  bool SendRaw(std::span<const uint8_t> bytes, milliseconds timeout = kDefaultTimeout);

  TReadResult Read(milliseconds timeout = kDefaultTimeout);

  // Reads until a message of `kind` arrives; the messages before it go to
  // `others` when given. Nothing on time-out or close.
  std::optional<TMessage> WaitFor(int32_t kind, milliseconds timeout = kDefaultTimeout,
                                  std::vector<TMessage>* others = nullptr);
  // True when the server closes the connection within the time-out; messages
  // before the close go to `others`.
  bool WaitForClose(milliseconds timeout = kDefaultTimeout, std::vector<TMessage>* others = nullptr);

  int LastKey() const { return lastKey_; }

 private:
  bool FillBuffer(std::chrono::steady_clock::time_point deadline, TReadStatus& status);

  int fd_ = -1;
  int lastKey_ = 0;
  std::vector<uint8_t> buffer_;  // received, not yet returned
};

}  // namespace quelm::client
