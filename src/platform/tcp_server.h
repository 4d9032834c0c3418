#pragma once

// TCP server with one thread per accepted connection, on all local IPv4
// addresses or one of them. The handler runs on the connection's thread and owns the
// conversation; the connection closes when the handler returns.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quelm::platform {

class TTcpConnection {
 public:
  virtual ~TTcpConnection() = default;

  // Reads exactly n bytes; false on close, error or when the read deadline
  // passed (see SetReadDeadline).
  virtual bool ReadExact(std::span<uint8_t> buffer) = 0;
  // Reads what has arrived, at least one byte: the count, 0 on close, error
  // or when the read deadline passed. By default a byte at a time.
  virtual std::size_t ReadSome(std::span<uint8_t> buffer) {
    return !buffer.empty() && ReadExact(buffer.first(1)) ? 1 : 0;
  }
  // Writes all buffers in one gathered write; throws std::runtime_error with
  // the reason on failure, also when the peer has not taken the bytes within
  // the write time-out (the connection is closed then).
  virtual void WriteAll(std::span<const std::span<const uint8_t>> buffers) = 0;
  // Reads give up at this moment; time_point::max() for no limit.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // The peer's IPv4 address as text, e.g. "127.0.0.1".
  virtual std::string PeerAddress() const = 0;
  // Ends the connection; a blocked read or write returns. Any thread.
  virtual void Close() = 0;
  // The peer has logged in: it no longer counts against its address's limit
  // of connections waiting for a login.
  virtual void Admit() {}
};

struct TTcpLimits {
  // Connections open at once; more are closed as soon as they are accepted.
  std::size_t MaxConnections = 64;
  // Connections from one address that have not been admitted yet.
  std::size_t MaxPendingPerAddress = 8;
  // Addresses whose connections may use the last KeptForTrusted places:
  // connections from all other addresses that have not been admitted yet
  // take at most MaxConnections - KeptForTrusted places (at least one), so
  // that sockets from elsewhere cannot shut out a trusted peer or keep an
  // admitted one from its place. Without it every address is trusted.
  std::function<bool(const std::string&)> Trusted;
  std::size_t KeptForTrusted = 4;
  // A write the peer does not take within this time fails.
  std::chrono::milliseconds WriteTimeout{30000};
  // Where refusals and accept errors are reported.
  std::function<void(const std::string&)> Log;
};

class TTcpServer {
 public:
  using Handler = std::function<void(const std::shared_ptr<TTcpConnection>&)>;

  explicit TTcpServer(Handler handler, TTcpLimits limits = {});
  ~TTcpServer();  // Stop()
  TTcpServer(const TTcpServer&) = delete;
  TTcpServer& operator=(const TTcpServer&) = delete;

  // Starts listening and accepting on `address` (IPv4, host byte order; 0
  // for all); false when the port cannot be bound.
  bool Listen(uint16_t port, uint32_t address = 0);
  // The port actually bound (useful with port 0 in tests).
  uint16_t Port() const;
  // Stops accepting, closes every connection and waits for their threads.
  void Stop();
  // Connections whose threads have not been joined yet.
  std::size_t SessionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelm::platform
