#pragma once

// A plain client of the TCP server on 127.0.0.1 and a handler to talk to it,
// for the server's tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/socket_api.h"
#include "platform/tcp_server.h"

namespace quelm::platform::test {

using namespace std::chrono_literals;

// A client socket, closed when the object goes.
class TClient {
 public:
  explicit TClient(uint16_t port) : fd_(OpenSocket(SOCK_STREAM, false)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~TClient() { Close(); }
  TClient(TClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}

  bool Connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) CloseSocket(std::exchange(fd_, -1));
  }
  void Send(char byte) { ASSERT_EQ(::send(fd_, &byte, 1, kSendFlags), 1); }
  // The next byte, or -1 when the server closed the connection or nothing
  // came within the wait.
  int Receive(std::chrono::milliseconds wait = 10s) {
    pollfd descriptor = PollEntry(fd_, POLLIN);
    if (PollSockets(&descriptor, 1, static_cast<int>(wait.count())) <= 0) return -1;
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 1 ? static_cast<unsigned char>(byte) : -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

inline bool WaitUntil(const std::function<bool()>& condition) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Greets with 'G', admits the peer on 'A', and otherwise waits for the end.
inline void GreetAndWait(const std::shared_ptr<TTcpConnection>& connection) {
  const uint8_t greeting[] = {'G'};
  const std::span<const uint8_t> parts[] = {greeting};
  connection->WriteAll(parts);
  uint8_t byte = 0;
  while (connection->ReadExact(std::span(&byte, 1))) {
    if (byte == 'A') connection->Admit();
  }
}

}  // namespace quelm::platform::test
