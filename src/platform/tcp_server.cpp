#include "platform/tcp_server.h"

#include <asio.hpp>
#include <atomic>
#include <list>
#include <stdexcept>

#include "platform/socket_api.h"

namespace quelm::platform {
namespace {

using asio::ip::tcp;

class TAsioConnection final : public TTcpConnection {
 public:
  explicit TAsioConnection(tcp::socket socket) : socket_(std::move(socket)) {
    asio::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    auto endpoint = socket_.remote_endpoint(ec);
    peer_ = ec ? std::string() : endpoint.address().to_string();
  }

  bool ReadExact(std::span<uint8_t> buffer) override {
    std::size_t done = 0;
    while (done < buffer.size()) {
      if (!WaitReadable()) return false;
      asio::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(buffer.data() + done, buffer.size() - done), ec);
      if (ec || n == 0) return false;
      done += n;
    }
    return true;
  }

  void WriteAll(std::span<const std::span<const uint8_t>> buffers) override {
    std::vector<asio::const_buffer> gathered;
    gathered.reserve(buffers.size());
    for (const auto& b : buffers) gathered.emplace_back(b.data(), b.size());
    asio::error_code ec;
    asio::write(socket_, gathered, ec);
    if (ec) throw std::runtime_error(ec.message());
  }

  void SetReadDeadline(std::chrono::steady_clock::time_point deadline) override { deadline_ = deadline; }

  std::string PeerAddress() const override { return peer_; }

  void Close() override {
    // shutdown() wakes a thread blocked in poll or read on this socket; the
    // descriptor itself is closed by the owning thread only.
    if (!closed_.exchange(true)) ShutdownSocket(static_cast<int>(socket_.native_handle()));
  }

 private:
  // Waits until data (or the end) can be read, or the deadline passes.
  bool WaitReadable() {
    for (;;) {
      if (closed_) return false;
      int timeout = -1;
      if (deadline_ != std::chrono::steady_clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        timeout = static_cast<int>(std::min<long long>(left.count(), 60LL * 60 * 1000));
      }
      pollfd descriptor = PollEntry(static_cast<int>(socket_.native_handle()), POLLIN);
      int ready = PollSockets(&descriptor, 1, timeout);
      if (ready > 0) return true;  // data, end of stream or error: the read tells which
      if (ready < 0 && !IsInterrupted(LastSocketError())) return false;
    }
  }

  tcp::socket socket_;
  std::string peer_;
  std::atomic<bool> closed_{false};
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace

struct TTcpServer::Impl {
  explicit Impl(Handler h) : handler(std::move(h)), acceptor(io) {}

  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  struct Session {
    std::shared_ptr<TAsioConnection> connection;
    std::thread thread;
    bool done = false;
  };
  std::list<Session> sessions;

  void AcceptLoop() {
    while (!stopping) {
      asio::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec || stopping) {
        if (stopping) return;
        continue;
      }
      auto connection = std::make_shared<TAsioConnection>(std::move(socket));
      std::lock_guard lock(mutex);
      ReapFinished();
      sessions.emplace_back();
      auto& session = sessions.back();
      session.connection = connection;
      session.thread = std::thread([this, connection, &session] {
        try {
          handler(connection);
        } catch (...) {
          // The handler reports its own errors; the connection just ends.
        }
        connection->Close();
        std::lock_guard done(mutex);
        session.done = true;
      });
    }
  }

  // Joins the threads of connections that have ended; called under mutex.
  void ReapFinished() {
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (it->done) {
        it->thread.join();
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
};

TTcpServer::TTcpServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

TTcpServer::~TTcpServer() { Stop(); }

bool TTcpServer::Listen(uint16_t port) {
  asio::error_code ec;
  tcp::endpoint endpoint(tcp::v4(), port);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    impl_->acceptor.close(ignored);
    return false;
  }
  impl_->acceptThread = std::thread([this] { impl_->AcceptLoop(); });
  return true;
}

uint16_t TTcpServer::Port() const {
  asio::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void TTcpServer::Stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  if (impl_->acceptThread.joinable()) {
    WakeAccept(static_cast<int>(impl_->acceptor.native_handle()), Port());
    impl_->acceptThread.join();
  }
  asio::error_code ec;
  impl_->acceptor.close(ec);
  std::list<Impl::Session> sessions;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& s : impl_->sessions) s.connection->Close();
  }
  // Threads finish on their own once their reads fail; join outside the lock
  // they take when they end.
  for (;;) {
    std::thread thread;
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->sessions.empty()) break;
      thread = std::move(impl_->sessions.front().thread);
      sessions.splice(sessions.end(), impl_->sessions, impl_->sessions.begin());
    }
    if (thread.joinable()) thread.join();
  }
}

}  // namespace quelm::platform
