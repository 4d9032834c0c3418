// The desktop host as a process: how it reports a failed start and stops.
#include <string>

#include <gtest/gtest.h>

#include "protocol/framing.h"
#include "support/child_process.h"
#include "support/protocol_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace quelm {
namespace {

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome RunServer(const std::string& options) {
  Outcome outcome;
  // Without a display: no tray icon on the developer's desktop.
  test::TChildOptions child;
  child.Unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  outcome.output = test::RunProgram(QUELM_SERVER_BINARY, {options}, outcome.status, child);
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
  test::TServerProcess server(QUELM_SERVER_BINARY, "basepath=" + dir.Path().string() + ",force-null,log");
  ASSERT_TRUE(server.Started());
  test::TProtocolClient client;
  ASSERT_TRUE(client.Connect(server.Port()));
  ASSERT_TRUE(client.ReadGreeting());
  client.SendLocalLogin();
  ASSERT_TRUE(client.WaitFor(2));
  client.SendClientVersion();
  client.Send(24);
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_NE(dir.Read("quelm.log").find("QUELM server stopped."), std::string::npos);
}

// The application closes while a command's payload is still arriving: the
// connection's thread must not touch the executor once it is gone.
TEST(ServerProgram, CommandTwentyFourWhileAPayloadIsArrivingEndsCleanly) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.Path() / "DB");
  test::TServerProcess server(QUELM_SERVER_BINARY, "basepath=" + dir.Path().string() + ",force-null,log");
  ASSERT_TRUE(server.Started());
  test::TProtocolClient client;
  ASSERT_TRUE(client.LogInLocally(server.Port()));
  client.Send(24);
  const auto header = EncodeHeader(13, 2, 1000);
  std::vector<uint8_t> cut(header.begin(), header.end());
  cut.resize(cut.size() + 10, 'x');
  client.SendRaw(cut);
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_EQ(server.Wait(), 0) << "a sanitizer report would end it otherwise";
}

}  // namespace
}  // namespace quelm
