#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tcp_server.h"
#include "platform/tcp_test_client.h"

namespace quelm::platform {
namespace {

using namespace std::chrono_literals;
using test::GreetAndWait;
using test::TClient;
using test::WaitUntil;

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
    // A session thread's state is checked again when it is destroyed at the
    // thread's end: wait for that too, or it may come after the limit.
    if (!WaitUntil([&] { return server.SessionCount() == 0; })) ::_exit(6);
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
