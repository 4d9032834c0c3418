#pragma once

// Datagram sending of the card thread. The interface lets tests and
// benchmarks put a recording sender in place of the socket.

#include <cstdint>
#include <span>
#include <string>

namespace quelm::platform {

class IUdpSender {
 public:
  virtual ~IUdpSender() = default;
  // One datagram to host (IPv4 text) and port; false when it was not sent.
  virtual bool Send(const std::string& host, uint16_t port, std::span<const uint8_t> data) = 0;
};

// A UDP socket bound to an ephemeral port on all local addresses. When the
// socket cannot be made every Send fails; nothing throws.
class TPosixUdpSender final : public IUdpSender {
 public:
  explicit TPosixUdpSender(int sendBufferSize);
  ~TPosixUdpSender() override;
  TPosixUdpSender(const TPosixUdpSender&) = delete;
  TPosixUdpSender& operator=(const TPosixUdpSender&) = delete;

  bool Send(const std::string& host, uint16_t port, std::span<const uint8_t> data) override;
  // The bound local port; 0 when the socket could not be made.
  uint16_t LocalPort() const;

 private:
  int socket_ = -1;
};

}  // namespace quelm::platform
