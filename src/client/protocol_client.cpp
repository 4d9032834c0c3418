/*
 * Talks the framed control protocol to a server over one TCP socket. Connect resolves an IPv4
 * address and waits for the connection. The Send family builds a header-plus-payload frame and
 * pushes it through SendRaw, and Read assembles whole frames in buffer_ through FillBuffer.
 * buffer_ holds bytes received but not yet returned, so a time-out keeps a partial frame for the
 * next Read, while Close drops it along with the socket. ReadGreeting stores the greeting's key in
 * lastKey_, which SendLogin scrambles with, so the greeting must be read before a login is sent.
 */
#include "client/protocol_client.h"

#include <algorithm>
#include <cstring>

#include "client/socket_wait.h"
#include "protocol/byte_order.h"
#include "protocol/framing.h"
#include "protocol/message_kinds.h"
#include "protocol/scrambler.h"

namespace quelm::client {
namespace {

// More than any server message needs (the xmltv file included); a longer
// announcement is taken for a broken stream rather than waited for.
constexpr int32_t kMaxPayload = 64 * 1024 * 1024;

}  // namespace

// The total counts the payloads already kept plus the new one, so the byte bound covers the whole
// list. The check comes before the push, so a refused message is dropped and `others` stays as it
// was. Example: with 4096 entries kept, any further message is refused, whatever its size.
bool KeepPassedOver(std::vector<TMessage>& others, TMessage message) {
  std::size_t bytes = message.Payload.size();
  for (const TMessage& kept : others) bytes += kept.Payload.size();
  if (others.size() >= kMaxPassedOverMessages || bytes > kMaxPassedOverBytes) return false;
  others.push_back(std::move(message));
  return true;
}

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Only kind kGreetingMessage with param 1 reaches DecodeGreeting; any other message yields nothing
// without its payload being looked at.
std::optional<TGreeting> ParseGreeting(const TMessage& message) {
  if (message.Kind != kGreetingMessage || message.Param != 1) return std::nullopt;
  return DecodeGreeting(message.Payload);
}

TProtocolClient::~TProtocolClient() { Close(); }

// Can be called repeatedly, since fd_ becomes -1 after the first call. Clearing buffer_ keeps
// bytes of an old connection out of the next one's frames.
void TProtocolClient::Close() {
  if (fd_ >= 0) platform::CloseSocket(fd_);
  fd_ = -1;
  buffer_.clear();
}

bool TProtocolClient::Connect(uint16_t port, milliseconds timeout) {
  // An empty error text from the string form means connected.
  return Connect("127.0.0.1", port, timeout).empty();
}

std::string TProtocolClient::Connect(const std::string& host, uint16_t port, milliseconds timeout) {
  // Any earlier connection and its buffered bytes go first. The deadline is fixed before the name
  // lookup, so the lookup's time counts against the connect wait.
  Close();
  const auto deadline = Clock::now() + timeout;
  // The server listens on IPv4 only.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int lookup = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (lookup != 0 || found == nullptr) return "cannot resolve " + host + ": " + ::gai_strerror(lookup);
  sockaddr_in address{};
  // Only the first result is used, copied before freeaddrinfo releases it. The port is set
  // afterwards because the lookup was given no service.
  std::memcpy(&address, found->ai_addr, sizeof address);
  ::freeaddrinfo(found);
  address.sin_port = htons(port);

  fd_ = platform::OpenSocket(SOCK_STREAM, true);
  if (fd_ < 0) return platform::SocketErrorText(platform::LastSocketError());
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  // An immediate success returns no text. Otherwise an in-progress connect is awaited with
  // POLLOUT, and its outcome is read from SO_ERROR, because a socket also becomes writable when
  // the connect fails.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return {};
  int error = platform::LastSocketError();
  if (platform::WouldBlock(error)) {
    if (!PollFor(fd_, POLLOUT, deadline)) {
      Close();
      return "connection timed out";
    }
    socklen_t size = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
      error = platform::LastSocketError();
    }
  }
  // error is 0 only when SO_ERROR reported success. Any other code, including a connect failure
  // that was not would-block, closes the socket and becomes the returned text.
  if (error == 0) return {};
  Close();
  return platform::SocketErrorText(error);
}

bool TProtocolClient::HasMessage() const {
  if (buffer_.size() < kHeaderSize) return false;
  const THeader header = DecodeHeader(std::span<const uint8_t, kHeaderSize>(buffer_.data(), kHeaderSize));
  // A negative length counts as a message, so the caller's next Read reaches it and reports
  // Malformed rather than waiting. Example: a header announcing 100 bytes needs kHeaderSize + 100
  // bytes buffered.
  return header.Length < 0 || buffer_.size() >= kHeaderSize + static_cast<std::size_t>(header.Length);
}

std::optional<TGreeting> TProtocolClient::ReadGreeting(milliseconds timeout) {
  const TReadResult result = Read(timeout);
  if (result.Status != TReadStatus::Ok) return std::nullopt;
  std::optional<TGreeting> greeting = ParseGreeting(result.Message);
  // lastKey_ changes only on a parsed greeting; a failed read keeps any earlier key.
  if (greeting) lastKey_ = static_cast<int>(greeting->Key);
  return greeting;
}

bool TProtocolClient::SendLogin(std::string_view user, std::string_view password) {
  std::string text(user);
  text += ':';
  text += password;
  // The key is the one ReadGreeting stored, or 0 if no greeting was parsed.
  return SendLoginText(text, static_cast<uint32_t>(lastKey_));
}

bool TProtocolClient::SendLoginText(std::string_view text, uint32_t key) {
  return SendText(kCommandLogin, Scramble(text, static_cast<int32_t>(key)), 2);
}

bool TProtocolClient::SendLocalLogin() { return Send(kCommandLocalLogin); }

bool TProtocolClient::SendClientVersion(double version) {
  std::array<uint8_t, sizeof(double)> bytes{};
  // Eight little-endian bytes whatever the host's byte order, sent with param 0.
  PutLeDouble(bytes.data(), version);
  return Send(kCommandClientVersion, 0, bytes);
}

bool TProtocolClient::Send(int32_t kind, int32_t param, std::span<const uint8_t> payload) {
  // The header announces the payload length. Header and payload are copied into one buffer, so the
  // frame goes out through a single SendRaw loop.
  const THeaderBytes header = EncodeHeader(kind, param, static_cast<int32_t>(payload.size()));
  std::vector<uint8_t> bytes(header.begin(), header.end());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return SendRaw(bytes);
}

bool TProtocolClient::SendText(int32_t kind, std::string_view text, int32_t param) {
  return Send(kind, param, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool TProtocolClient::SendRaw(std::span<const uint8_t> bytes, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Partial sends advance the span, interrupted sends retry at once, and would-block waits for
  // writability until the deadline. Anything else, including a send of 0 bytes, returns false,
  // possibly after part of the frame has gone out.
  while (fd_ >= 0 && !bytes.empty()) {
    const auto sent =
        ::send(fd_, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), platform::kSendFlags);
    const int error = sent < 0 ? platform::LastSocketError() : 0;
    if (sent > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
    } else if (sent < 0 && platform::IsInterrupted(error)) {
      continue;
    } else if (sent < 0 && platform::WouldBlock(error)) {
      if (!PollFor(fd_, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return fd_ >= 0;
}

// Waits for readability, then appends one recv of up to 64 KiB. true only means "parse again", not
// that a whole frame arrived. status is written only when false is returned: Closed for a recv of
// 0 bytes or a hard error.
bool TProtocolClient::FillBuffer(Clock::time_point deadline, TReadStatus& status) {
  if (!PollFor(fd_, POLLIN, deadline)) {
    status = TReadStatus::Timeout;
    return false;
  }
  uint8_t chunk[65536];
  for (;;) {
    const auto got = ::recv(fd_, reinterpret_cast<char*>(chunk), sizeof chunk, 0);
    if (got > 0) {
      buffer_.insert(buffer_.end(), chunk, chunk + got);
      return true;
    }
    const int error = got < 0 ? platform::LastSocketError() : 0;
    if (got < 0 && platform::IsInterrupted(error)) continue;
    // A spurious wake-up is a time-out only once the deadline has passed.
    if (got < 0 && platform::WouldBlock(error)) {
      // Returning true sends Read back to poll with the time left.
      if (Remaining(deadline) > 0) return true;
      status = TReadStatus::Timeout;
      return false;
    }
    status = TReadStatus::Closed;
    return false;
  }
}

// Whole frames already in buffer_ are returned without touching the socket; FillBuffer runs only
// when none is complete. The deadline is fixed once, so all fills share one timeout. Without a
// socket, the default Closed status is returned.
TReadResult TProtocolClient::Read(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  TReadResult result;
  if (fd_ < 0) return result;
  for (;;) {
    if (buffer_.size() >= kHeaderSize) {
      const THeader header = DecodeHeader(std::span<const uint8_t, kHeaderSize>(buffer_.data(), kHeaderSize));
      // A bad length cannot be skipped, since frame boundaries are lost, so the connection and its
      // buffer are dropped. Example: 70,000,000 exceeds the 67,108,864-byte limit.
      if (header.Length < 0 || header.Length > kMaxPayload) {
        Close();
        result.Status = TReadStatus::Malformed;
        return result;
      }
      const std::size_t total = kHeaderSize + static_cast<std::size_t>(header.Length);
      if (buffer_.size() >= total) {
        result.Status = TReadStatus::Ok;
        result.Message.Kind = header.Kind;
        result.Message.Param = header.Param;
        result.Message.Payload.assign(buffer_.begin() + kHeaderSize,
                                      buffer_.begin() + static_cast<std::ptrdiff_t>(total));
        // Only the returned frame is erased; bytes after it stay for the next call.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
        return result;
      }
    }
    TReadStatus status = TReadStatus::Closed;
    if (!FillBuffer(deadline, status)) {
      // A time-out keeps the socket and the partial frame; only Closed tears down.
      if (status == TReadStatus::Closed) Close();
      result.Status = status;
      return result;
    }
  }
}

std::optional<TMessage> TProtocolClient::WaitFor(int32_t kind, milliseconds timeout, std::vector<TMessage>* others) {
  const auto deadline = Clock::now() + timeout;
  for (bool first = true;; first = false) {
    // Buffered messages come without a wait: the deadline holds however many.
    if (!first && Remaining(deadline) == 0) return std::nullopt;
    // Remaining gives 0 after the deadline, so even a zero timeout still returns a message already
    // buffered.
    TReadResult result = Read(milliseconds(Remaining(deadline)));
    if (result.Status != TReadStatus::Ok) return std::nullopt;
    if (result.Message.Kind == kind) return std::move(result.Message);
    // Other kinds are dropped when `others` is null. With a list, a refusal by KeepPassedOver ends
    // the wait with nothing.
    if (others != nullptr && !KeepPassedOver(*others, std::move(result.Message))) return std::nullopt;
  }
}

bool TProtocolClient::WaitForClose(milliseconds timeout, std::vector<TMessage>* others) {
  const auto deadline = Clock::now() + timeout;
  for (bool first = true;; first = false) {
    // Buffered messages come without a wait: the deadline holds however many.
    if (!first && Remaining(deadline) == 0) return false;
    TReadResult result = Read(milliseconds(Remaining(deadline)));
    // Here Closed is the success case; Read has already closed the socket. A time-out or Malformed
    // counts as failure.
    if (result.Status == TReadStatus::Closed) return true;
    if (result.Status != TReadStatus::Ok) return false;
    if (others != nullptr && !KeepPassedOver(*others, std::move(result.Message))) return false;
  }
}

bool TProtocolClient::LogInLocally(uint16_t port) {
  // Each step runs only if the one before succeeded, and other messages before the login reply are
  // dropped. A failure after Connect leaves the socket open.
  return Connect(port) && ReadGreeting() && SendLocalLogin() && WaitFor(kLoginReply) && SendClientVersion();
}

}  // namespace quelm::client
