#pragma once

// Wakes a thread waiting in PollSockets from any other thread: a datagram
// socket on the loopback address that sends to itself. Unlike a pipe it can
// be polled beside sockets on every system.

namespace quelm::platform {

class TWakeSocket {
 public:
  TWakeSocket() = default;
  ~TWakeSocket();
  TWakeSocket(const TWakeSocket&) = delete;
  TWakeSocket& operator=(const TWakeSocket&) = delete;

  // False when no socket could be made.
  bool Open();
  // The socket to poll for reading.
  int Socket() const { return socket_; }
  // Makes the socket readable; never blocks.
  void Wake() const;
  // Takes every wake-up so far.
  void Drain() const;

 private:
  int socket_ = -1;
};

}  // namespace quelm::platform
