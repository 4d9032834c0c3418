#include "support/server_process.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "client/protocol_client.h"
#include "platform/socket_api.h"

namespace quelm::test {

uint16_t FreePort() {
  const int fd = platform::OpenSocket(SOCK_STREAM, false);
  sockaddr_in address = client::LoopbackAddress(0);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  platform::CloseSocket(fd);
  return port;
}

TServerProcess::TServerProcess(const std::string& binary, const std::string& options) {
  port_ = FreePort();
  TChildOptions child;
  child.MergeError = true;
  // The desktop host would show a tray icon on the developer's desktop.
  child.Unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  process_ = std::make_unique<TChildProcess>(
      binary, std::vector<std::string>{options + ",port=" + std::to_string(port_)}, child);
  if (!process_->Started()) return;
  for (int attempt = 0; attempt < 200 && !started_; ++attempt) {
    client::TProtocolClient probe;
    started_ = probe.Connect(port_, std::chrono::milliseconds(100)) && probe.ReadGreeting();
    if (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int TServerProcess::Wait() { return process_->Wait(std::chrono::hours(1)).value_or(-1); }

TServerProcess::~TServerProcess() {
  process_->Stop();
  if (!process_->Wait(std::chrono::seconds(5))) process_->Kill();
  // Where a test's output shows it, as when the server wrote there itself.
  std::fputs(process_->Output().c_str(), stdout);
}

}  // namespace quelm::test
