#include "platform/udp_sender.h"

#include "platform/socket_api.h"

namespace quelm::platform {

TPosixUdpSender::TPosixUdpSender(int sendBufferSize) {
  socket_ = OpenSocket(SOCK_DGRAM, false);
  if (socket_ < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    CloseSocket(socket_);
    socket_ = -1;
    return;
  }
  // A failure leaves the system's default buffer, which still works.
  ::setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBufferSize), sizeof sendBufferSize);
}

TPosixUdpSender::~TPosixUdpSender() {
  if (socket_ >= 0) CloseSocket(socket_);
}

bool TPosixUdpSender::Send(const std::string& host, uint16_t port, std::span<const uint8_t> data) {
  if (socket_ < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // Parsed per datagram: the destination text may change between sends.
  if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return false;
  const auto sent = ::sendto(socket_, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return sent >= 0 && static_cast<std::size_t>(sent) == data.size();
}

uint16_t TPosixUdpSender::LocalPort() const {
  if (socket_ < 0) return 0;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

}  // namespace quelm::platform
