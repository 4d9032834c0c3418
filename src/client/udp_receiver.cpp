#include "client/udp_receiver.h"

#include "client/socket_wait.h"
#include "platform/socket_api.h"

namespace quelm::client {

TUdpReceiver::TUdpReceiver(uint16_t port, bool anyAddress) {
  fd_ = platform::OpenSocket(SOCK_DGRAM, true);
  if (fd_ < 0) {
    error_ = platform::SocketErrorText(platform::LastSocketError());
    return;
  }
  // Room for a burst of datagrams while the reader is busy elsewhere.
  const int size = 4 * 1024 * 1024;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error_ = platform::SocketErrorText(platform::LastSocketError());
    platform::CloseSocket(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
}

TUdpReceiver::~TUdpReceiver() {
  if (fd_ >= 0) platform::CloseSocket(fd_);
}

std::optional<std::size_t> TUdpReceiver::ReceiveInto(std::span<uint8_t> buffer, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (fd_ < 0) return std::nullopt;
  for (;;) {
    const auto got = ::recv(fd_, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    const int error = platform::LastSocketError();
    if (platform::IsInterrupted(error)) continue;
    if (!platform::WouldBlock(error)) return std::nullopt;
    if (Remaining(deadline) == 0 || !PollFor(fd_, POLLIN, deadline)) return std::nullopt;
  }
}

std::optional<std::vector<uint8_t>> TUdpReceiver::Receive(std::chrono::milliseconds timeout) {
  std::vector<uint8_t> datagram(65536);
  const std::optional<std::size_t> got = ReceiveInto(datagram, timeout);
  if (!got) return std::nullopt;
  datagram.resize(*got);
  return datagram;
}

}  // namespace quelm::client
