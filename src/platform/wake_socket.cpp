#include "platform/wake_socket.h"

#include "platform/socket_api.h"

namespace quelm::platform {

TWakeSocket::~TWakeSocket() {
  if (socket_ >= 0) CloseSocket(socket_);
}

bool TWakeSocket::Open() {
  socket_ = OpenSocket(SOCK_DGRAM, true);
  if (socket_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Connected to itself, so nothing from elsewhere can be read on it.
  if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    CloseSocket(socket_);
    socket_ = -1;
    return false;
  }
  return true;
}

void TWakeSocket::Wake() const {
  const char byte = 0;
  // A full buffer means wake-ups are waiting already.
  ::send(socket_, &byte, 1, kSendFlags);
}

void TWakeSocket::Drain() const {
  char drained[64];
  while (::recv(socket_, drained, sizeof drained, 0) > 0) {
  }
}

}  // namespace quelm::platform
