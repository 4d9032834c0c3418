#include "platform/tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio.hpp>
#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <stdexcept>

namespace quelm::platform {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline` for poll: -1 without one, 0 once it passed.
int PollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60LL * 60 * 1000));
}

// A peer that vanishes without a word (cable pulled, machine off) is noticed
// within about a minute, so that it cannot keep the server locked.
void KeepAliveShort(int fd) {
  const int on = 1, idle = 20, interval = 5, count = 4, unacknowledged = 60000;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged, sizeof unacknowledged);
}

// Connections per address that have not been admitted yet; shared with the
// connections so that Admit works whenever it is called.
struct TPendingCounts {
  std::mutex mutex;
  std::map<std::string, std::size_t> byAddress;

  bool TryAdd(const std::string& address, std::size_t limit) {
    std::lock_guard lock(mutex);
    auto& count = byAddress[address];
    if (count >= limit) {
      if (count == 0) byAddress.erase(address);
      return false;
    }
    ++count;
    return true;
  }

  void Remove(const std::string& address) {
    std::lock_guard lock(mutex);
    auto it = byAddress.find(address);
    if (it != byAddress.end() && --it->second == 0) byAddress.erase(it);
  }
};

class TSocketConnection final : public TTcpConnection {
 public:
  // Takes over the descriptor of an accepted connection.
  TSocketConnection(int fd, std::chrono::milliseconds writeTimeout) : fd_(fd), writeTimeout_(writeTimeout) {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    KeepAliveShort(fd_);
    sockaddr_in address{};
    socklen_t size = sizeof address;
    char text[INET_ADDRSTRLEN] = {};
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.sin_family == AF_INET &&
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) != nullptr) {
      peer_ = text;
    }
  }

  ~TSocketConnection() override {
    Admit();
    ::close(fd_);
  }
  TSocketConnection(const TSocketConnection&) = delete;
  TSocketConnection& operator=(const TSocketConnection&) = delete;

  bool ReadExact(std::span<uint8_t> buffer) override {
    std::size_t done = 0;
    while (done < buffer.size()) {
      if (!WaitFor(POLLIN, deadline_)) return false;
      ssize_t n = ::recv(fd_, buffer.data() + done, buffer.size() - done, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void WriteAll(std::span<const std::span<const uint8_t>> buffers) override {
    std::vector<iovec> parts;
    for (const auto& b : buffers) {
      if (!b.empty()) parts.push_back(iovec{const_cast<uint8_t*>(b.data()), b.size()});
    }
    const auto deadline = Clock::now() + writeTimeout_;
    std::size_t first = 0;
    while (first < parts.size()) {
      msghdr message{};
      message.msg_iov = parts.data() + first;
      message.msg_iovlen = parts.size() - first;
      ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw std::runtime_error(std::strerror(errno));
        if (!WaitFor(POLLOUT, deadline)) {
          if (closed_) throw std::runtime_error("Connection closed");
          // Whatever part of the message went out, the stream is unusable now.
          Close();
          throw std::runtime_error("Client does not read: connection closed");
        }
        continue;
      }
      auto left = static_cast<std::size_t>(sent);
      while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
      if (left > 0) {
        parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + left;
        parts[first].iov_len -= left;
      }
    }
  }

  void SetReadDeadline(Clock::time_point deadline) override { deadline_ = deadline; }

  std::string PeerAddress() const override { return peer_; }

  void Close() override {
    // shutdown() wakes a thread blocked in poll on this socket; the
    // descriptor itself is closed by the owning thread only.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  void Admit() override {
    if (!admitted_.exchange(true)) pending_->Remove(peer_);
  }

  // Called once, before the connection's thread starts.
  void CountAsPending(std::shared_ptr<TPendingCounts> pending) {
    pending_ = std::move(pending);
    admitted_ = false;
  }

 private:
  // Waits until the socket is ready for `events`, or the end or an error can
  // be read; false when closed or the deadline passed.
  bool WaitFor(short events, Clock::time_point deadline) {
    for (;;) {
      if (closed_) return false;
      pollfd descriptor{fd_, events, 0};
      int ready = ::poll(&descriptor, 1, PollTimeout(deadline));
      if (ready > 0) return true;  // the read or write tells what happened
      if (ready == 0 || errno != EINTR) return false;
    }
  }

  const int fd_;
  std::string peer_;
  std::shared_ptr<TPendingCounts> pending_;
  std::chrono::milliseconds writeTimeout_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> admitted_{true};  // true while not counted
  Clock::time_point deadline_ = Clock::time_point::max();
};

// Logs the first of a run of events at once, then at most one line per
// interval with the number left out, so that a flood cannot fill the disk.
class TLogThrottle {
 public:
  template <typename Log>
  void Write(const Log& log, const std::string& text) {
    const auto now = Clock::now();
    if (now - last_ < std::chrono::seconds(10)) {
      ++skipped_;
      return;
    }
    log(skipped_ == 0 ? text : text + " (" + std::to_string(skipped_) + " more not logged)");
    skipped_ = 0;
    last_ = now;
  }

 private:
  Clock::time_point last_{};
  std::size_t skipped_ = 0;
};

}  // namespace

struct TTcpServer::Impl {
  Impl(Handler h, TTcpLimits l) : handler(std::move(h)), limits(std::move(l)), acceptor(io) {}

  Handler handler;
  TTcpLimits limits;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  // Wakes the accept loop: a connection ended, or Stop.
  int wakeRead = -1, wakeWrite = -1;
  std::shared_ptr<TPendingCounts> pending = std::make_shared<TPendingCounts>();
  TLogThrottle refusals, acceptErrors;

  mutable std::mutex mutex;
  struct Session {
    std::shared_ptr<TSocketConnection> connection;
    std::thread thread;
    bool done = false;
  };
  std::list<Session> sessions;

  ~Impl() {
    if (wakeRead >= 0) ::close(wakeRead);
    if (wakeWrite >= 0) ::close(wakeWrite);
  }

  void Log(const std::string& text) const {
    if (limits.Log) limits.Log(text);
  }

  void Wake() const {
    const char byte = 0;
    [[maybe_unused]] auto ignored = ::write(wakeWrite, &byte, 1);
  }

  // Waits for a connection to accept, a wake-up or the timeout; then reaps.
  // True when the listening socket is ready.
  bool WaitForWork(int timeout) {
    pollfd descriptors[2] = {{acceptor.native_handle(), POLLIN, 0}, {wakeRead, POLLIN, 0}};
    int ready = ::poll(descriptors, 2, timeout);
    if (ready > 0 && (descriptors[1].revents & POLLIN) != 0) {
      char drained[64];
      while (::read(wakeRead, drained, sizeof drained) > 0) {
      }
    }
    std::lock_guard lock(mutex);
    ReapFinished();
    return ready > 0 && (descriptors[0].revents & POLLIN) != 0;
  }

  void AcceptLoop() {
    auto backoff = std::chrono::milliseconds(0);
    while (!stopping) {
      // While accepting fails, only wake-ups and the backoff end the wait:
      // the pending connection would make poll return at once.
      const bool ready = backoff.count() > 0 ? (WaitBackoff(backoff), false) : WaitForWork(-1);
      if (stopping) return;
      if (!ready && backoff.count() == 0) continue;
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) {
          backoff = std::chrono::milliseconds(0);
          continue;
        }
        // Out of descriptors or memory: retrying at once would spin; ended
        // sessions give descriptors back meanwhile.
        backoff = std::clamp(backoff * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
        acceptErrors.Write([this](const std::string& t) { Log(t); },
                           std::string("Accepting a connection failed: ") + std::strerror(error));
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      Start(fd);
    }
  }

  void WaitBackoff(std::chrono::milliseconds backoff) {
    pollfd descriptor{wakeRead, POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(backoff.count())) > 0) {
      char drained[64];
      while (::read(wakeRead, drained, sizeof drained) > 0) {
      }
    }
    std::lock_guard lock(mutex);
    ReapFinished();
  }

  void Start(int fd) {
    auto connection = std::make_shared<TSocketConnection>(fd, limits.WriteTimeout);
    const std::string peer = connection->PeerAddress();
    std::lock_guard lock(mutex);
    if (sessions.size() >= limits.MaxConnections) {
      Refuse(*connection, peer + ": " + std::to_string(sessions.size()) + " connections open");
      return;
    }
    if (!pending->TryAdd(peer, limits.MaxPendingPerAddress)) {
      Refuse(*connection, peer + ": too many connections waiting for a login");
      return;
    }
    connection->CountAsPending(pending);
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
      connection->Admit();
      {
        std::lock_guard done(mutex);
        session.done = true;
      }
      Wake();
    });
  }

  void Refuse(TSocketConnection& connection, const std::string& why) {
    refusals.Write([this](const std::string& t) { Log(t); }, "Connection refused from " + why);
    connection.Close();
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

TTcpServer::TTcpServer(Handler handler, TTcpLimits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(limits))) {}

TTcpServer::~TTcpServer() { Stop(); }

bool TTcpServer::Listen(uint16_t port) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  impl_->wakeRead = pipeEnds[0];
  impl_->wakeWrite = pipeEnds[1];
  asio::error_code ec;
  tcp::endpoint endpoint(tcp::v4(), port);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // A connection reset between poll and accept must not block the loop.
  if (!ec) impl_->acceptor.non_blocking(true, ec);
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

std::size_t TTcpServer::SessionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

void TTcpServer::Stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  if (impl_->acceptThread.joinable()) {
    impl_->Wake();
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
