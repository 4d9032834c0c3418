// The service host run the way systemd runs it: a datagram socket of the
// test as NOTIFY_SOCKET, pause and continue as SIGUSR1 and SIGUSR2, stop as
// SIGTERM.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pwd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/hashutils.h"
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

  // `launcher` runs the program (with its own arguments before it) when given.
  void Start(const std::string& notifySocket, const std::string& card = "force-null",
             std::vector<std::string> launcher = {}, const std::string& program = QUELM_SERVICE_BINARY) {
    port_ = test::FreePort();
    launcher.push_back(program);
    launcher.push_back("basepath=" + dir.Base() + "," + card + ",log,port=" + std::to_string(port_));
    std::vector<char*> argv;
    for (auto& arg : launcher) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("NOTIFY_SOCKET", notifySocket.c_str(), 1);
      ::execv(argv[0], argv.data());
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

// The service as a dedicated account runs it: a user without a single
// right, owning only the data folder and the program's folder. Everything
// but the reboot itself works; the refused reboot is logged.
TEST_F(ServiceRun, AnAccountWithoutRightsServesPausesAndTakesAnUpload) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  std::filesystem::create_directories(dir.Path() / "DB");
  std::filesystem::create_directories(dir.Path() / "bin");
  const std::string program = (dir.Path() / "bin" / "quelm_server_service").string();
  std::filesystem::copy_file(QUELM_SERVICE_BINARY, program);
  for (const auto& path : {dir.Path(), dir.Path() / "DB", dir.Path() / "bin", std::filesystem::path(program)})
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
  NotifySocket manager(dir.Path() / "notify");
  ASSERT_EQ(::chmod(manager.Path().c_str(), 0777), 0);
  Start(manager.Path(), "force-null",
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups",
         "--bounding-set=-all", "--no-new-privs"},
        program);

  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=Running");
  ::kill(pid_, SIGUSR1);
  EXPECT_EQ(manager.Next(), "STATUS=Paused");
  ::kill(pid_, SIGUSR2);
  EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=Running");

  // An upload lands beside the program, which the account owns.
  const std::string upload =
      "\x7f"
      "ELF the uploaded server";
  test::TProtocolClient client;
  ASSERT_TRUE(client.LogInLocally(port_));
  std::vector<uint8_t> payload(41, 0);
  payload[0] = 40;
  const std::string digest = Sha1Hex(upload);
  std::copy(digest.begin(), digest.end(), payload.begin() + 1);
  payload.insert(payload.end(), upload.begin(), upload.end());
  ASSERT_TRUE(client.Send(25, 3, payload));
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_EQ(dir.Read("bin/quelm_server_service"), upload);
  EXPECT_TRUE(dir.Exists("bin/quelm_server_service.old"));

  EXPECT_EQ(Stop(), 0);
  const std::string log = dir.Read("quelm.log");
  EXPECT_NE(log.find("New server uploaded, restarting"), std::string::npos) << log;
  EXPECT_NE(log.find("Error: Can't reboot"), std::string::npos) << "no right to reboot here: " << log;
}

}  // namespace
}  // namespace quelm
