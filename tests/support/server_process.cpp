#include "support/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "client/protocol_client.h"

namespace quelm::test {

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = client::LoopbackAddress(0);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

TServerProcess::TServerProcess(const std::string& binary, const std::string& options) {
  port_ = FreePort();
  const std::string all = options + ",port=" + std::to_string(port_);
  pid_ = ::fork();
  if (pid_ == 0) {
    // The desktop host would show a tray icon on the developer's desktop.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::execl(binary.c_str(), binary.c_str(), all.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid_ < 0) return;
  for (int attempt = 0; attempt < 200 && !started_; ++attempt) {
    client::TProtocolClient probe;
    started_ = probe.Connect(port_, std::chrono::milliseconds(100)) && probe.ReadGreeting();
    if (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int TServerProcess::Wait() {
  if (pid_ <= 0) return -1;
  int raw = 0;
  const pid_t done = ::waitpid(pid_, &raw, 0);
  pid_ = -1;
  return done > 0 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TServerProcess::~TServerProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace quelm::test
