#include "platform/tcp_server.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <stdexcept>

#include "platform/socket_api.h"
#include "platform/wake_socket.h"

namespace quelm::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline` for one poll, never longer than a slice
// (kLongestPollMs): -1 without either, 0 once the deadline passed.
int PollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return kLongestPollMs;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  const long long longest = kLongestPollMs < 0 ? 60LL * 60 * 1000 : kLongestPollMs;
  return static_cast<int>(std::clamp<long long>(left, 0, longest));
}

// Connections per address that have not been admitted yet; shared with the
// connections so that Admit works whenever it is called.
struct TPendingCounts {
  std::mutex mutex;
  std::map<std::string, std::size_t> byAddress;
  std::size_t untrusted = 0;  // of all addresses that are not trusted

  // Empty when counted, else why not.
  std::string TryAdd(const std::string& address, std::size_t perAddress, bool trusted, std::size_t untrustedLimit) {
    std::lock_guard lock(mutex);
    if (!trusted && untrusted >= untrustedLimit) return "too many connections waiting for a login";
    auto& count = byAddress[address];
    if (count >= perAddress) {
      if (count == 0) byAddress.erase(address);
      return "too many connections waiting for a login from this address";
    }
    ++count;
    if (!trusted) ++untrusted;
    return {};
  }

  void Remove(const std::string& address, bool trusted) {
    std::lock_guard lock(mutex);
    auto it = byAddress.find(address);
    if (it != byAddress.end() && --it->second == 0) byAddress.erase(it);
    if (!trusted && untrusted > 0) --untrusted;
  }
};

class TSocketConnection final : public TTcpConnection {
 public:
  // Takes over an accepted, non-blocking connection.
  TSocketConnection(int fd, std::chrono::milliseconds writeTimeout)
      : fd_(fd), peer_(PeerAddressText(fd)), writeTimeout_(writeTimeout) {
    SetNoDelay(fd_);
    // A vanished peer must not keep the server locked.
    SetShortKeepAlive(fd_);
  }

  ~TSocketConnection() override {
    Admit();
    CloseSocket(fd_);
  }
  TSocketConnection(const TSocketConnection&) = delete;
  TSocketConnection& operator=(const TSocketConnection&) = delete;

  bool ReadExact(std::span<uint8_t> buffer) override {
    std::size_t done = 0;
    while (done < buffer.size()) {
      if (!WaitFor(POLLIN, deadline_)) return false;
      const auto n = ReceiveSome(fd_, buffer.data() + done, buffer.size() - done);
      if (n < 0 && IsRetry(LastSocketError())) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::size_t ReadSome(std::span<uint8_t> buffer) override {
    while (!buffer.empty()) {
      if (!WaitFor(POLLIN, deadline_)) return 0;
      const auto n = ReceiveSome(fd_, buffer.data(), buffer.size());
      if (n < 0 && IsRetry(LastSocketError())) continue;
      return n <= 0 ? 0 : static_cast<std::size_t>(n);
    }
    return 0;
  }

  void WriteAll(std::span<const std::span<const uint8_t>> buffers) override {
    std::vector<TSendPart> parts;
    for (const auto& b : buffers) {
      if (!b.empty()) parts.push_back(TSendPart{b.data(), b.size()});
    }
    const auto deadline = Clock::now() + writeTimeout_;
    std::size_t first = 0;
    while (first < parts.size()) {
      const auto sent = SendParts(fd_, parts.data() + first, parts.size() - first);
      if (sent < 0) {
        const int error = LastSocketError();
        if (IsInterrupted(error)) continue;
        if (!WouldBlock(error)) throw std::runtime_error(SocketErrorText(error));
        if (!WaitFor(POLLOUT, deadline)) {
          if (closed_) throw std::runtime_error("Connection closed");
          // Whatever part of the message went out, the stream is unusable now.
          Close();
          throw std::runtime_error("Client does not read: connection closed");
        }
        continue;
      }
      auto left = static_cast<std::size_t>(sent);
      while (first < parts.size() && left >= parts[first].Size) left -= parts[first++].Size;
      if (left > 0) {
        parts[first].Data += left;
        parts[first].Size -= left;
      }
    }
  }

  void SetReadDeadline(Clock::time_point deadline) override { deadline_ = deadline; }

  std::string PeerAddress() const override { return peer_; }

  void Close() override {
    // Ending the socket wakes a thread polling it (or its next slice does);
    // the socket itself is closed by the owning thread only.
    if (!closed_.exchange(true)) ShutdownSocket(fd_);
  }

  void Admit() override {
    if (!admitted_.exchange(true)) pending_->Remove(peer_, trusted_);
  }

  // Called once, before the connection's thread starts.
  void CountAsPending(std::shared_ptr<TPendingCounts> pending, bool trusted) {
    pending_ = std::move(pending);
    trusted_ = trusted;
    admitted_ = false;
  }

 private:
  // Waits until the socket is ready for `events`, or the end or an error can
  // be read; false when closed or the deadline passed.
  bool WaitFor(short events, Clock::time_point deadline) {
    for (;;) {
      if (closed_) return false;
      pollfd descriptor = PollEntry(fd_, events);
      const int ready = PollSockets(&descriptor, 1, PollTimeout(deadline));
      if (ready > 0) return true;                           // the read or write tells what happened
      if (ready == 0 && Clock::now() < deadline) continue;  // a slice ended
      if (ready == 0 || !IsInterrupted(LastSocketError())) return false;
    }
  }

  static bool IsRetry(int error) { return IsInterrupted(error) || WouldBlock(error); }

  const int fd_;
  std::string peer_;
  std::shared_ptr<TPendingCounts> pending_;
  bool trusted_ = false;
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
  Impl(Handler h, TTcpLimits l) : handler(std::move(h)), limits(std::move(l)) {}

  Handler handler;
  TTcpLimits limits;
  int listener = -1;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  // Wakes the accept loop: a connection ended, or Stop.
  TWakeSocket wake;
  std::shared_ptr<TPendingCounts> pending = std::make_shared<TPendingCounts>();
  TLogThrottle refusals, acceptErrors;

  mutable std::mutex mutex;
  struct Session {
    std::shared_ptr<TSocketConnection> connection;
    std::thread thread;
    bool done = false;
  };
  std::list<Session> sessions;

  ~Impl() { CloseListener(); }

  void CloseListener() {
    if (listener >= 0) CloseSocket(listener);
    listener = -1;
  }

  void Log(const std::string& text) const {
    if (limits.Log) limits.Log(text);
  }

  void Wake() const { wake.Wake(); }

  // Waits for a connection to accept, a wake-up or the timeout; then reaps.
  // True when the listening socket is ready.
  bool WaitForWork(int timeout) {
    pollfd descriptors[2] = {PollEntry(listener, POLLIN), PollEntry(wake.Socket(), POLLIN)};
    const int ready = PollSockets(descriptors, 2, timeout);
    if (ready > 0 && (descriptors[1].revents & POLLIN) != 0) wake.Drain();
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
      const int fd = AcceptConnection(listener);
      if (fd < 0) {
        const int error = LastSocketError();
        if (WouldBlock(error) || IsInterrupted(error) || ConnectionAborted(error)) {
          backoff = std::chrono::milliseconds(0);
          continue;
        }
        // Out of descriptors or memory: retrying at once would spin; ended
        // sessions give descriptors back meanwhile.
        backoff = std::clamp(backoff * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
        acceptErrors.Write([this](const std::string& t) { Log(t); },
                           "Accepting a connection failed: " + SocketErrorText(error));
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      Start(fd);
    }
  }

  void WaitBackoff(std::chrono::milliseconds backoff) {
    pollfd descriptor = PollEntry(wake.Socket(), POLLIN);
    if (PollSockets(&descriptor, 1, static_cast<int>(backoff.count())) > 0) wake.Drain();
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
    const bool trusted = !limits.Trusted || limits.Trusted(peer);
    const std::size_t untrustedLimit =
        std::max<std::size_t>(1, limits.MaxConnections - std::min(limits.MaxConnections, limits.KeptForTrusted));
    if (const std::string why = pending->TryAdd(peer, limits.MaxPendingPerAddress, trusted, untrustedLimit);
        !why.empty()) {
      Refuse(*connection, peer + ": " + why);
      return;
    }
    connection->CountAsPending(pending, trusted);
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

bool TTcpServer::Listen(uint16_t port, uint32_t address) {
  if (impl_->listener >= 0 || !impl_->wake.Open()) return false;
  // Non-blocking: a connection reset between poll and accept must not block the loop.
  impl_->listener = OpenListener(port, address);
  if (impl_->listener < 0) return false;
  impl_->acceptThread = std::thread([this] { impl_->AcceptLoop(); });
  return true;
}

uint16_t TTcpServer::Port() const { return impl_->listener < 0 ? 0 : LocalPort(impl_->listener); }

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
  impl_->CloseListener();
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
