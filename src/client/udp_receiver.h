#pragma once

// The receiving end of the UDP stream the server sends to its client.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quelm::client {

// The protocol's UDP stream port.
constexpr uint16_t kStreamPort = 12345;

// Datagrams sent to 127.0.0.1:port (any local address with anyAddress,
// as a remote server needs); port 0 picks a free one.
class TUdpReceiver {
 public:
  explicit TUdpReceiver(uint16_t port = kStreamPort, bool anyAddress = false);
  ~TUdpReceiver();
  TUdpReceiver(const TUdpReceiver&) = delete;
  TUdpReceiver& operator=(const TUdpReceiver&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // Why the socket could not be bound; empty when it is open.
  const std::string& Error() const { return error_; }
  int Socket() const { return fd_; }
  uint16_t Port() const { return port_; }

  // One datagram into `buffer` (cut to its size); nothing on time-out.
  std::optional<std::size_t> ReceiveInto(std::span<uint8_t> buffer, std::chrono::milliseconds timeout);
  // One datagram, or nothing on time-out.
  std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string error_;
};

}  // namespace quelm::client
