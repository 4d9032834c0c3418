// The desktop host as a process: how it reports a failed start and stops.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/protocol_client.h"
#include "support/temp_dir.h"

namespace quelm {
namespace {

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome RunServer(const std::string& options) {
  Outcome outcome;
  std::string command = std::string("'") + QUELM_SERVER_BINARY + "' '" + options + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) outcome.output.append(buffer, n);
  int raw = pclose(pipe);
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return outcome;
}

TEST(ServerProgram, AFailedStartSaysWhyAndFails) {
  test::TempDir dir;
  auto none = RunServer("basepath=" + dir.Path().string() + ",log,port=0");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.output.find("Can't find supported DVB card, exiting."), std::string::npos) << none.output;
  EXPECT_NE(dir.Read("quelm.log").find("Can't find supported DVB card, exiting."), std::string::npos);

  auto noFile = RunServer("basepath=" + dir.Path().string() + ",force-file,port=0");
  EXPECT_EQ(noFile.status, 1);
  EXPECT_NE(noFile.output.find("sf2.ts"), std::string::npos) << noFile.output;
}

TEST(ServerProgram, CommandTwentyFourEndsTheApplication) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.Path() / "DB");
  // A free port for the server: bind one and hand it over.
  uint16_t port = 0;
  {
    test::TUdpReceiver free(0);  // a free UDP port number is very likely free for TCP too
    port = free.Port();
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string options = "basepath=" + dir.Path().string() + ",force-null,log,port=" + std::to_string(port);
    execl(QUELM_SERVER_BINARY, QUELM_SERVER_BINARY, options.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  test::TProtocolClient client;
  bool connected = false;
  for (int attempt = 0; attempt < 100 && !connected; ++attempt) {
    connected = client.Connect(port, std::chrono::milliseconds(100));
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(connected);
  ASSERT_TRUE(client.ReadGreeting());
  client.SendLocalLogin();
  ASSERT_TRUE(client.WaitFor(2));
  client.SendClientVersion();
  client.Send(24);
  EXPECT_TRUE(client.WaitForClose());
  int raw = 0;
  ASSERT_EQ(waitpid(child, &raw, 0), child);
  EXPECT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
  EXPECT_NE(dir.Read("quelm.log").find("QUELM server stopped."), std::string::npos);
}

}  // namespace
}  // namespace quelm
