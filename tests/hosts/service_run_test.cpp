// The service host run the way systemd runs it: a datagram socket of the
// test as NOTIFY_SOCKET, pause and continue as SIGUSR1 and SIGUSR2, stop as
// SIGTERM.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/protocol_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace quelm {
namespace {

using namespace std::chrono_literals;

// What the service manager would hear from the service.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval timeout{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& Path() const { return path_; }
  bool Silent() {
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) < 0;
  }

  // The next datagram, empty after 15 seconds without one.
  std::string Next() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class ServiceRun : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void Start(const std::string& notifySocket, const std::string& card = "force-null") {
    port_ = test::FreePort();
    const std::string options = "basepath=" + dir.Base() + "," + card + ",log,port=" + std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("NOTIFY_SOCKET", notifySocket.c_str(), 1);
      ::execl(QUELM_SERVICE_BINARY, QUELM_SERVICE_BINARY, options.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  // The uptime report of a fresh local login.
  std::string Uptime() {
    test::TProtocolClient client;
    if (!client.LogInLocally(port_) || !client.Send(22)) return {};
    auto report = client.WaitFor(23);
    return report ? report->Text() : std::string();
  }

  bool Listening() {
    test::TProtocolClient probe;
    return probe.Connect(port_, 500ms);
  }

  int Stop() {
    ::kill(pid_, SIGTERM);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    pid_ = -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  test::TempDir dir;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(ServiceRun, ReadyPauseContinueAndStopAsTheServiceManagerSeesThem) {
  std::filesystem::create_directories(dir.Path() / "DB");
  NotifySocket manager(dir.Path() / "notify");
  Start(manager.Path());
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=Running");
  const std::string first = Uptime();
  EXPECT_TRUE(first.starts_with("QUELM server (win32 service mode)\r\nBuild date: 15.01.2006\r\n")) << first;
  EXPECT_EQ(Count(first, "Fake mode, CardId: "), 1u) << first;

  ::kill(pid_, SIGUSR1);
  EXPECT_EQ(manager.Next(), "STATUS=Paused");
  EXPECT_FALSE(Listening()) << "a paused service has no server";

  ::kill(pid_, SIGUSR2);
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=Running");
  const std::string second = Uptime();
  EXPECT_EQ(Count(second, "Fake mode, CardId: "), 2u) << "each continue adds a card line: " << second;

  ::kill(pid_, SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(Stop(), 0);
  const std::string log = dir.Read("quelm.log");
  EXPECT_NE(log.find("QUELM server (win32 service mode). Build date: 15.01.2006"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "QUELM server stopped."), 2u) << log;
}

TEST_F(ServiceRun, AServiceWithoutACardFailsWithoutReportingReady) {
  NotifySocket manager(dir.Path() / "notify");
  Start(manager.Path(), "cardno=0");
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) != 0) << "the service manager must see a failed start";
  EXPECT_TRUE(manager.Silent()) << "no READY for a server that is not there";
  EXPECT_NE(dir.Read("quelm.log").find("Can't find supported DVB card, exiting."), std::string::npos);
}

}  // namespace
}  // namespace quelm
