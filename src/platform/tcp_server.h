#pragma once

// TCP server with one thread per accepted connection, on all local IPv4
// addresses. The handler runs on the connection's thread and owns the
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
  // Writes all buffers in one gathered write; throws std::runtime_error with
  // the reason on failure.
  virtual void WriteAll(std::span<const std::span<const uint8_t>> buffers) = 0;
  // Reads give up at this moment; time_point::max() for no limit.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // The peer's IPv4 address as text, e.g. "127.0.0.1".
  virtual std::string PeerAddress() const = 0;
  // Ends the connection; a blocked read returns false. Any thread.
  virtual void Close() = 0;
};

class TTcpServer {
 public:
  using Handler = std::function<void(const std::shared_ptr<TTcpConnection>&)>;

  explicit TTcpServer(Handler handler);
  ~TTcpServer();  // Stop()
  TTcpServer(const TTcpServer&) = delete;
  TTcpServer& operator=(const TTcpServer&) = delete;

  // Starts listening and accepting; false when the port cannot be bound.
  bool Listen(uint16_t port);
  // The port actually bound (useful with port 0 in tests).
  uint16_t Port() const;
  // Stops accepting, closes every connection and waits for their threads.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelm::platform
