// The TCP server under abuse: connection caps, ended sessions, descriptor
// exhaustion and peers that stop reading.
#include "platform/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quelm::platform {
namespace {

using namespace std::chrono_literals;

// A client socket on 127.0.0.1, closed when the object goes.
class TClient {
 public:
  explicit TClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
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
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  void Send(char byte) { ASSERT_EQ(::send(fd_, &byte, 1, MSG_NOSIGNAL), 1); }
  // The next byte, or -1 when the server closed the connection or nothing
  // came within the wait.
  int Receive(std::chrono::milliseconds wait = 10s) {
    pollfd descriptor{fd_, POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(wait.count())) <= 0) return -1;
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 1 ? static_cast<unsigned char>(byte) : -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

bool WaitUntil(const std::function<bool()>& condition) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Greets with 'G', admits the peer on 'A', and otherwise waits for the end.
void GreetAndWait(const std::shared_ptr<TTcpConnection>& connection) {
  const uint8_t greeting[] = {'G'};
  const std::span<const uint8_t> parts[] = {greeting};
  connection->WriteAll(parts);
  uint8_t byte = 0;
  while (connection->ReadExact(std::span(&byte, 1))) {
    if (byte == 'A') connection->Admit();
  }
}

TEST(TcpServer, ConnectionsOverTheCapAreClosedAndEndedOnesFreeTheirPlaceWithoutANewAccept) {
  std::vector<std::string> log;
  std::mutex logMutex;
  TTcpLimits limits;
  limits.MaxConnections = 3;
  limits.Log = [&](const std::string& text) {
    std::lock_guard lock(logMutex);
    log.push_back(text);
  };
  TTcpServer server(GreetAndWait, limits);
  ASSERT_TRUE(server.Listen(0));
  std::vector<TClient> held;
  for (int i = 0; i < 3; ++i) {
    held.emplace_back(server.Port());
    held.back().Send('A');
    EXPECT_EQ(held.back().Receive(), 'G');
  }
  TClient over(server.Port());
  EXPECT_EQ(over.Receive(), -1);
  {
    std::lock_guard lock(logMutex);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("127.0.0.1: 3 connections open"), std::string::npos) << log[0];
  }
  held.clear();
  EXPECT_TRUE(WaitUntil([&] { return server.SessionCount() == 0; }));
  TClient later(server.Port());
  EXPECT_EQ(later.Receive(), 'G');
}

TEST(TcpServer, AnAddressHasFewConnectionsWaitingForALogin) {
  TTcpLimits limits;
  limits.MaxPendingPerAddress = 2;
  TTcpServer server(GreetAndWait, limits);
  ASSERT_TRUE(server.Listen(0));
  TClient first(server.Port()), second(server.Port());
  EXPECT_EQ(first.Receive(), 'G');
  EXPECT_EQ(second.Receive(), 'G');
  TClient third(server.Port());
  EXPECT_EQ(third.Receive(), -1);
  first.Send('A');  // logged in: its place is free for the next one
  ASSERT_TRUE(WaitUntil([&] {
    TClient next(server.Port());
    return next.Receive(1s) == 'G';
  }));
}

TEST(TcpServer, APeerThatStopsReadingFailsTheWriteAfterTheTimeOut) {
  TTcpLimits limits;
  limits.WriteTimeout = 200ms;
  std::atomic<bool> failed{false};
  TTcpServer server(
      [&](const std::shared_ptr<TTcpConnection>& connection) {
        const std::vector<uint8_t> block(1 << 20);
        const std::span<const uint8_t> parts[] = {block};
        try {
          for (int i = 0; i < 256; ++i) connection->WriteAll(parts);
        } catch (const std::runtime_error&) {
          failed = true;
        }
      },
      limits);
  ASSERT_TRUE(server.Listen(0));
  TClient silent(server.Port());
  EXPECT_TRUE(WaitUntil([&] { return failed.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return server.SessionCount() == 0; }));
}

TEST(TcpServer, StopEndsAWriteThatIsWaitingForThePeer) {
  std::atomic<bool> writing{false};
  auto server = std::make_unique<TTcpServer>([&](const std::shared_ptr<TTcpConnection>& connection) {
    const std::vector<uint8_t> block(1 << 20);
    const std::span<const uint8_t> parts[] = {block};
    writing = true;
    for (int i = 0; i < 256; ++i) connection->WriteAll(parts);
  });
  ASSERT_TRUE(server->Listen(0));
  TClient silent(server->Port());
  ASSERT_TRUE(WaitUntil([&] { return writing.load(); }));
  server->Stop();  // returns only when the writing thread has ended
  EXPECT_EQ(server->SessionCount(), 0u);
}

// Runs in a child process whose descriptor limit is a few above what it has
// open, so that accepting fails until the ended sessions are reaped.
TEST(TcpServer, RunningOutOfDescriptorsDoesNotLockClientsOutForGood) {
  int portPipe[2], donePipe[2];
  ASSERT_EQ(::pipe(portPipe), 0);
  ASSERT_EQ(::pipe(donePipe), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(portPipe[0]);
    ::close(donePipe[1]);
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
    TTcpLimits limits;
    limits.MaxConnections = 1000;
    limits.MaxPendingPerAddress = 1000;
    TTcpServer server(GreetAndWait, limits);
    if (!server.Listen(0)) ::_exit(2);
    uint16_t port = server.Port();
    {
      // The sanitizers check each new type once, through a pipe; let them do
      // it while descriptors are still free.
      TClient warmUp(port);
      if (warmUp.Receive() != 'G') ::_exit(3);
    }
    rlimit limit{open + 12, open + 12};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(4);
    if (::write(portPipe[1], &port, sizeof port) != sizeof port) ::_exit(5);
    char byte;
    [[maybe_unused]] auto ignored = ::read(donePipe[0], &byte, 1);  // until the parent is done
    server.Stop();
    ::_exit(0);
  }
  ::close(portPipe[1]);
  ::close(donePipe[0]);
  uint16_t port = 0;
  ASSERT_EQ(::read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  {
    std::vector<TClient> crowd;
    for (int i = 0; i < 30; ++i) crowd.emplace_back(port);
    std::this_thread::sleep_for(300ms);  // let the server run into the limit
  }
  bool greeted = WaitUntil([&] {
    TClient next(port);
    return next.Receive(1s) == 'G';
  });
  ::close(donePipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(greeted);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace quelm::platform
