#include "client/udp_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/socket_wait.h"

namespace quelm::client {

TUdpReceiver::TUdpReceiver(uint16_t port, bool anyAddress) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error_ = std::strerror(errno);
    return;
  }
  // Room for a burst of datagrams while the reader is busy elsewhere.
  const int size = 4 * 1024 * 1024;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error_ = std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
}

TUdpReceiver::~TUdpReceiver() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::size_t> TUdpReceiver::ReceiveInto(std::span<uint8_t> buffer, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (fd_ < 0) return std::nullopt;
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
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
