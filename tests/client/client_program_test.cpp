// The command-line client against the real server with the file card, on a
// stream with three services (ffmpeg pictures, our own tables and EPG).
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/json_reader.h"
#include "support/child_process.h"
#include "support/protocol_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace quelm {
namespace {

using test::RunProgram;

// The comma key of Quelm One. It is the first channels.cfg line without its fifth field:
// 192,11954,H,27500 then 101,4096,256,256,257.
const std::string kOneKey = "192,11954,H,27500,101,4096,256,256,257";
// Three services on the one transponder 11954 H. The JSON test expects Quelm Two's 8176 and 2816
// as caPids [8176], caSystemIds [2816] and scrambled true.
const std::string kChannels =
    "192:11954:H:27500:0:101:4096:256:256:257:0:0:deu::0:0:Quelm One\r\n"
    "192:11954:H:27500:1:102:4097:512:512:513:0:0:eng::8176:2816:Quelm Two\r\n"
    "192:11954:H:27500:2:103:4098:769:0:769:0:0:eng::0:0:Quelm Radio\r\n";

// Status stays -1 until Finish fills it. Out and Err hold the client's standard output and
// standard error.
struct TRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

// One client process.
class TClientProcess {
 public:
  // The TempDir argument is not used. The client binary runs with the given arguments, and the map
  // is added to its environment.
  TClientProcess(const test::TempDir&, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment = {})
      : process_(QUELM_CLIENT_BINARY, arguments, test::TChildOptions{false, environment, {}, {}}) {}
  // Only the scan test uses this, to stop a satellite scan the way Ctrl-C would, and only where
  // kChildrenCanBeInterrupted holds.
  void Interrupt() { process_.Interrupt(); }
  // Waits (killing it after two minutes) and collects the output.
  TRun Finish() {
    TRun run;
    // Wait gives an empty optional when the two minutes run out. The process is then killed, and
    // Kill's result becomes the status.
    const auto status = process_.Wait(std::chrono::minutes(2));
    run.Status = status ? *status : process_.Kill();
    run.Out = process_.Output();
    run.Err = process_.Error();
    return run;
  }

 private:
  test::TChildProcess process_;
};

// The stream file is built once for the whole suite. Each test gets a fresh database directory
// and, when it calls StartServer, its own server.
class ClientProgram : public ::testing::Test {
 protected:
  // Five inputs (two pictures and three tones) are mapped to PIDs 0x100, 0x101, 0x200, 0x201 and
  // 0x301. In decimal these are 256, 257, 512, 513 and 769, the video and audio PIDs in kChannels.
  static void SetUpTestSuite() {
    // A static fixture member cannot be a plain TempDir built per test, so it is allocated here
    // and deleted in TearDownTestSuite.
    streams_ = new test::TempDir;
    int status = 0;
#ifdef QUELM_AV_STREAM
    // Made on the build machine before the tests (see tests/CMakeLists.txt).
    std::filesystem::copy_file(QUELM_AV_STREAM, streams_->Path() / "av.ts");
#else
    const std::string made = RunProgram("ffmpeg",
                                        {"-nostdin",
                                         "-v",
                                         "error",
                                         "-y",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc=size=320x240:rate=25",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "sine=frequency=440:sample_rate=48000",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "smptebars=size=320x240:rate=25",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "sine=frequency=660:sample_rate=48000",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "sine=frequency=330:sample_rate=48000",
                                         "-t",
                                         "4",
                                         "-map",
                                         "0:v",
                                         "-map",
                                         "1:a",
                                         "-map",
                                         "2:v",
                                         "-map",
                                         "3:a",
                                         "-map",
                                         "4:a",
                                         "-c:v",
                                         "mpeg2video",
                                         "-c:a",
                                         "mp2",
                                         "-streamid",
                                         "0:0x100",
                                         "-streamid",
                                         "1:0x101",
                                         "-streamid",
                                         "2:0x200",
                                         "-streamid",
                                         "3:0x201",
                                         "-streamid",
                                         "4:0x301",
                                         "-f",
                                         "mpegts",
                                         streams_->Base() + "av.ts"},
                                        status);
    // ASSERT_EQ returns from this function on failure, so the stream generator is not run on a
    // missing av.ts.
    ASSERT_EQ(status, 0) << made;
#endif
    // The generator reads av.ts and writes stream.ts. StartServer hands stream.ts to the server as
    // its tsfile, so both steps must succeed before any test starts a server.
    const std::string generated =
        RunProgram(QUELM_TSGEN_BINARY, {streams_->Base() + "av.ts", streams_->Base() + "stream.ts"}, status);
    ASSERT_EQ(status, 0) << generated;
  }
  static void TearDownTestSuite() {
    delete streams_;
    streams_ = nullptr;
  }

  // satellites.cfg names the card File00000000 and satellite 192. protection.cfg starts empty, and
  // the PIN test deletes it. The ini's 0=3 is followed by three transponder lines; the
  // transponders test expects the third one, 12603 V 22000 with fec 56.
  void SetUp() override {
    dir.Write("DB/satellites.cfg", "[File00000000]\r\n;!192,kl,S0\r\n");
    dir.Write("DB/channels.cfg", kChannels);
    dir.Write("DB/protection.cfg", "");
    dir.Write("Transponders/0192.ini",
              "[SATTYPE]\r\n1=0192\r\n2=Demo Sat\r\n[DVB]\r\n0=3\r\n1=11954,H,27500,34\r\n"
              "2=12188,H,27500,34\r\n3=12603,V,22000,56\r\n");
  }

  // Options are joined by commas, so more must start with a comma, as ",httpport=..." does.
  void StartServer(const std::string& more = {}) {
    server = std::make_unique<test::TServerProcess>(
        QUELM_SERVER_BINARY, "force-file,basepath=" + dir.Base() + ",tsfile=" + streams_->Base() + "stream.ts" + more);
    ASSERT_TRUE(server->Started());
  }

  // server must already be started: its port is read here and put in front of the command's
  // arguments.
  std::vector<std::string> With(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"--port", std::to_string(server->Port())});
    return arguments;
  }
  // Runs one client against the started server and waits for it to end.
  TRun Client(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env = {}) {
    return TClientProcess(dir, With(arguments), env).Finish();
  }

  static inline test::TempDir* streams_ = nullptr;
  test::TempDir dir;
  std::unique_ptr<test::TServerProcess> server;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Exit codes seen across these tests: 0 success, 1 a failed request, 2 bad usage or local input, 3
// no server, 4 server held, 5 wrong login, 8 command refused, 130 interrupted.
TEST_F(ClientProgram, ListsAndAdministersUsersWithBothLogins) {
  StartServer();
  TRun satellites = Client({"satellites"});
  EXPECT_EQ(satellites.Status, 0) << satellites.Err;
  // Position 192 is shown as 19.2E, and "Demo Sat" comes from the ini's 2= entry.
  EXPECT_TRUE(Contains(satellites.Out, "19.2E     192     Demo Sat")) << satellites.Out;

  TRun transponders = Client({"transponders", "19.2E", "--json"});
  EXPECT_EQ(transponders.Status, 0) << transponders.Err;
  EXPECT_TRUE(Contains(
      transponders.Out,
      R"({"position":192,"frequency":12603,"polarisation":"V","symbolRate":22000,"fec":56,"key":"12603V22000@0192"})"))
      << transponders.Out;

  TRun channels = Client({"channels"});
  EXPECT_EQ(channels.Status, 0) << channels.Err;
  EXPECT_TRUE(
      Contains(channels.Out, "Quelm Two    19.2E  11954  H    27500  102  512    513    eng   -         -     yes"))
      << channels.Out;
  TRun json = Client({"channels", "--json"});
  EXPECT_TRUE(Contains(json.Out, R"("name":"Quelm Radio","key":"192,11954,H,27500,103,4098,769,0,769")")) << json.Out;
  EXPECT_TRUE(Contains(json.Out, R"("caPids":[8176],"caSystemIds":[2816],"scrambled":true)")) << json.Out;

  TRun uptime = Client({"uptime"});
  EXPECT_EQ(uptime.Status, 0);
  EXPECT_TRUE(Contains(uptime.Out, "Fake mode, CardId: File00000000")) << uptime.Out;
  EXPECT_TRUE(Contains(uptime.Out, " Up: 0 days, 00:0")) << uptime.Out;

  // A user made with the local login logs in with the password.
  TRun added = Client({"user-add", "bob", "--rights", "1", "--new-password-env", "NEW"}, {{"NEW", " s3cret:x "}});
  // The new password is given with a space on each side, and the test expects a login with
  // "s3cret:x" to work.
  EXPECT_EQ(added.Status, 0) << added.Err;
  TRun asBob = Client({"--user", "bob", "--password-env", "PW", "channels"}, {{"PW", "s3cret:x"}});
  EXPECT_EQ(asBob.Status, 0) << asBob.Err;
  dir.Write("pw.txt", "s3cret:x\n");
  TRun refused = Client({"-u", "bob", "--password-file", dir.Base() + "pw.txt", "users"});
  // Bob logs in with the password file but is refused the users command with status 8.
  EXPECT_EQ(refused.Status, 8) << refused.Err;
  TRun wrong = Client({"-u", "bob", "--password-env", "PW", "channels"}, {{"PW", "guess"}});
  EXPECT_EQ(wrong.Status, 5);
  EXPECT_TRUE(Contains(wrong.Err, "Wrong username/password")) << wrong.Err;
  // Without a password source, the client stops with usage status 2.
  TRun noPassword = Client({"-u", "bob", "channels"});
  EXPECT_EQ(noPassword.Status, 2);
  EXPECT_TRUE(Contains(noPassword.Err, "--password-file or --password-env")) << noPassword.Err;

  // Without --user the local login is used. bob is then the only user.
  TRun users = Client({"users", "--json"});
  EXPECT_EQ(users.Out, "[\"bob\"]\n");
  EXPECT_EQ(Client({"user-delete", "bob"}).Status, 0);
  // With no users left, the listing prints nothing at all.
  EXPECT_EQ(Client({"users"}).Out, "");
  TRun again = Client({"user-delete", "bob"});
  EXPECT_EQ(again.Status, 1);
  EXPECT_TRUE(Contains(again.Err, "there is no user bob")) << again.Err;
}

TEST_F(ClientProgram, SatelliteSettingsAndXmltvFile) {
  // The file starts with a UTF-8 byte order mark, and both outputs below are expected without it.
  dir.Write("xmltv.xml", "\xEF\xBB\xBF<tv>\n</tv>\n");
  StartServer();
  TRun text = Client({"satellites-text"});
  EXPECT_EQ(text.Status, 0) << text.Err;
  EXPECT_EQ(text.Out, "[File00000000]\r\n;!192,kl,S0\r\n");

  // A second satellite line, 130, is appended, so two satellites are reported reloaded, and 130 is
  // listed as 13E.
  dir.Write("new.cfg", text.Out + ";!130,kl,S1\r\n");
  TRun replaced = Client({"set-satellites", dir.Base() + "new.cfg"});
  EXPECT_EQ(replaced.Status, 0) << replaced.Err;
  EXPECT_EQ(replaced.Out, "2 satellite(s) reloaded.\n");
  EXPECT_TRUE(Contains(Client({"satellites"}).Out, "13E       130")) << "the new satellite is listed";
  TRun missing = Client({"set-satellites", dir.Base() + "absent.cfg"});
  // A settings file that cannot be read gives status 2.
  EXPECT_EQ(missing.Status, 2);

  EXPECT_EQ(Client({"xmltv"}).Out, "<tv>\n</tv>\n");
  TRun toFile = Client({"xmltv", "-o", dir.Base() + "copy.xml"});
  EXPECT_EQ(toFile.Status, 0);
  EXPECT_EQ(dir.Read("copy.xml"), "<tv>\n</tv>\n");
  // With the xmltv file gone, the client exits 1 with this exact message.
  std::filesystem::remove(dir.Path() / "xmltv.xml");
  TRun none = Client({"xmltv"});
  EXPECT_EQ(none.Status, 1);
  EXPECT_EQ(none.Err, "quelm_client: the server has no xmltv file\n");
}

TEST_F(ClientProgram, ScansWithProgressAndAbortsASatelliteScan) {
  if (!test::kChildrenCanBeInterrupted) GTEST_SKIP() << "no Ctrl-C for a child process here";
  // An empty channel list makes every service the scan finds a new one.
  dir.Write("DB/channels.cfg", "");
  StartServer();
  // Interrupted during the first of three transponders: that one finishes,
  // the others are skipped, and the result still comes.
  TClientProcess satellite(dir, With({"scan-satellite", "192", "--json"}));
  // The 700 ms is meant to land the interrupt while the first transponder is being scanned. The
  // checks below rely on that: 11954 is present and 12188 is absent.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  satellite.Interrupt();
  TRun aborted = satellite.Finish();
  EXPECT_EQ(aborted.Status, 130) << aborted.Err;
  EXPECT_TRUE(Contains(aborted.Err, "Stopping after the transponder in progress")) << aborted.Err;
  EXPECT_TRUE(Contains(aborted.Out, R"("key":"192,11954,H,27500,101,4096,256,256,257")")) << aborted.Out;
  EXPECT_FALSE(Contains(aborted.Out, "12188")) << aborted.Out;
  // The JSON result still closes with an empty lost list and aborted set to true.
  EXPECT_TRUE(Contains(aborted.Out, "],\"lost\":[],\"aborted\":true}\n")) << aborted.Out;
  EXPECT_TRUE(Contains(Client({"channels"}).Out, "Quelm One")) << "the scan was stored";

  // The polarisation is given in lower case, and the satellite as 19.2E.
  TRun scan = Client({"scan-transponder", "19.2E", "12188", "h", "27500", "34"});
  EXPECT_EQ(scan.Status, 0) << scan.Err;
  EXPECT_TRUE(Contains(scan.Out, "New channels: 3\n")) << scan.Out;
  EXPECT_TRUE(Contains(scan.Out, "Quelm Radio  19.2E  12188  H    27500  103  -      769")) << scan.Out;
  EXPECT_TRUE(Contains(scan.Out, "Lost channels: 0\n")) << scan.Out;
  EXPECT_TRUE(Contains(scan.Err, "] Transponder scanned [1], 3 channels found\n")) << scan.Err;

  TRun rescan = Client({"rescan", "192,11954,H,27500,103,4098,769,0,769", "--quiet"});
  EXPECT_EQ(rescan.Status, 0) << rescan.Err;
  EXPECT_TRUE(Contains(rescan.Out, "Channel updated:")) << rescan.Out;
  // After the 12188 scan, Quelm Radio exists on both 11954 and 12188. A case-insensitive name
  // therefore matches two channels and gives usage status 2.
  TRun ambiguous = Client({"rescan", "quelm radio"});
  EXPECT_EQ(ambiguous.Status, 2);
  EXPECT_TRUE(Contains(ambiguous.Err, "names several channels")) << ambiguous.Err;
}

TEST_F(ClientProgram, WatchesAChannelIntoAFilePlayersRead) {
  StartServer();
  const std::string file = dir.Base() + "one.ts";
  // Records three seconds of Quelm One into a file and prints the signal state.
  TRun watch = Client({"watch", "quelm one", "--duration", "3", "-o", file, "--signal"});
  ASSERT_EQ(watch.Status, 0) << watch.Err;
  EXPECT_TRUE(Contains(watch.Err, "Watching Quelm One (PIDs 256,257)")) << watch.Err;
  EXPECT_TRUE(Contains(watch.Err, "signal: locked, quality 75%, strength ")) << watch.Err;
#ifdef QUELM_AV_STREAM
  // With a prebuilt stream, ffprobe is not run, and the rest of the test is skipped.
  GTEST_SKIP() << "ffprobe, a program of the build machine, cannot be waited for from here";
#endif
  int status = 0;
  // Each output line is one stream's codec name and PID.
  const std::string probe =
      RunProgram("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,id", "-of", "csv=p=0", file}, status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(Contains(probe, "mpeg2video,0x100")) << probe;
  EXPECT_TRUE(Contains(probe, "mp2,0x101")) << probe;
  // 0x200 is Quelm Two's video PID 512, so the file holds only the watched service's streams.
  EXPECT_FALSE(Contains(probe, "0x200")) << probe;
}

TEST_F(ClientProgram, ProtectedChannelNeedsItsPin) {
  StartServer();
  // The PIN is read from the environment variable named by --pin-env.
  TRun set = Client({"set-pin", kOneKey, "--pin-env", "PIN"}, {{"PIN", "4711"}});
  EXPECT_EQ(set.Status, 0) << set.Err;
  TRun wrong =
      Client({"watch", kOneKey, "--duration", "1", "-o", dir.Base() + "x.ts", "--pin-env", "PIN"}, {{"PIN", "4712"}});
  // A wrong PIN fails the watch with status 1 and names the channel.
  EXPECT_EQ(wrong.Status, 1);
  EXPECT_TRUE(Contains(wrong.Err, "wrong PIN for Quelm One")) << wrong.Err;
  TRun right =
      Client({"watch", kOneKey, "--duration", "1", "-o", dir.Base() + "x.ts", "--pin-env", "PIN"}, {{"PIN", "4711"}});
  EXPECT_EQ(right.Status, 0) << right.Err;
  // The recording must hold more than 64 transport packets of 188 bytes, that is more than 12032
  // bytes.
  EXPECT_GT(dir.Read("x.ts").size(), 188u * 64);

  // A store that keeps no PINs is reported, not taken for success.
  std::filesystem::remove(dir.Path() / "DB/protection.cfg");
  // Without protection.cfg, setting a PIN exits 1 instead of 0.
  TRun unkept = Client({"set-pin", "Quelm Two", "--pin-env", "PIN"}, {{"PIN", "1"}});
  EXPECT_EQ(unkept.Status, 1);
  EXPECT_TRUE(Contains(unkept.Err, "did not keep the PIN")) << unkept.Err;
}

TEST_F(ClientProgram, PrintsTheEpgThatArrives) {
  StartServer();
  // Waits up to five seconds for EPG events of Quelm Two, service id 102.
  TRun epg = Client({"epg", "Quelm Two", "--wait", "5", "--json"});
  EXPECT_EQ(epg.Status, 0) << epg.Err;
  EXPECT_TRUE(Contains(epg.Out, R"("serviceId":102)")) << epg.Out;
  EXPECT_TRUE(Contains(epg.Out, R"("title":"Late Film","shortText":"A film about bars","items":[)")) << epg.Out;
  EXPECT_TRUE(Contains(epg.Out, R"({"description":"Genre","text":"Demo"})")) << epg.Out;
  EXPECT_FALSE(Contains(epg.Out, "Tagesschau")) << "another service's events";
}

TEST_F(ClientProgram, RefusedWhileHeldAndCleanWhenNoServerRuns) {
  StartServer();
  test::TProtocolClient holder;
  // A second connection logs in locally and holds the server, so the client's connection is
  // refused with status 4.
  ASSERT_TRUE(holder.LogInLocally(server->Port()));
  TRun refused = Client({"channels"});
  EXPECT_EQ(refused.Status, 4);
  EXPECT_EQ(refused.Err, "quelm_client: server refused the connection: Server locked by localhost@127.0.0.1\n");
  holder.Close();

  // A free port has no server behind it, so connecting fails with status 3.
  const uint16_t nothing = test::FreePort();
  TRun none = TClientProcess(dir, {"--port", std::to_string(nothing), "uptime"}).Finish();
  EXPECT_EQ(none.Status, 3);
  EXPECT_TRUE(Contains(none.Err, "cannot connect to 127.0.0.1:" + std::to_string(nothing))) << none.Err;

  // Bad choices are found before anything is asked of a server.
  TRun streams =
      TClientProcess(dir, {"--port", std::to_string(nothing), "watch", "One", "--streams", "video,sound"}).Finish();
  // An unknown --streams entry is rejected with status 2, even though no server listens on this
  // port.
  EXPECT_EQ(streams.Status, 2);
  EXPECT_TRUE(Contains(streams.Err, "not \"sound\"")) << streams.Err;

  // watch without a channel gives the usage line and status 2; no --port is passed.
  TRun usage = TClientProcess(dir, {"watch"}).Finish();
  EXPECT_EQ(usage.Status, 2);
  EXPECT_EQ(usage.Err, "quelm_client: usage: quelm_client watch CHANNEL\n");
}

TEST_F(ClientProgram, StatusReadsTheStatusPageWithoutTakingTheLock) {
  const uint16_t httpPort = test::FreePort();
  StartServer(",httpport=" + std::to_string(httpPort));
  test::TProtocolClient holder;
  ASSERT_TRUE(holder.LogInLocally(server->Port()));
  // The status page is read over HTTP while the holder keeps the control connection, so no login
  // is needed.
  TRun status = Client({"status", "--http-port", std::to_string(httpPort)});
  EXPECT_EQ(status.Status, 0) << status.Err;
  EXPECT_TRUE(Contains(status.Out, "Held by:       localhost@127.0.0.1 since ")) << status.Out;
  EXPECT_TRUE(Contains(status.Out, "Program:       QUELM server")) << status.Out;
  TRun json = Client({"status", "--http-port", std::to_string(httpPort), "--json"});
  EXPECT_EQ(json.Status, 0) << json.Err;
  const auto document = client::ParseJson(json.Out);
  ASSERT_TRUE(document) << json.Out;
  ASSERT_NE(document->Find("control_port"), nullptr);
  EXPECT_EQ(document->Find("control_port")->Number, server->Port());
  // The holder kept the server all along.
  holder.Send(22);
  EXPECT_TRUE(holder.WaitFor(23));

  // status without --http-port is a usage error, status 2.
  TRun noPort = Client({"status"});
  EXPECT_EQ(noPort.Status, 2);
  EXPECT_TRUE(Contains(noPort.Err, "--http-port")) << noPort.Err;
}

TEST_F(ClientProgram, HelpCoversEveryCommand) {
  // No server is started: help needs none.
  TRun help = TClientProcess(dir, {"--help"}).Finish();
  EXPECT_EQ(help.Status, 0);
  for (const char* command : {"satellites",     "transponders",    "channels",       "users",
                              "uptime",         "satellites-text", "set-satellites", "scan-transponder",
                              "scan-satellite", "rescan",          "watch",          "epg",
                              "info",           "signal",          "xmltv",          "user-add",
                              "user-delete",    "set-pin",         "diseqc",         "tune",
                              "reset-si",       "reboot",          "status"}) {
    // Each command must appear at the start of a help line, after a newline and two spaces, and
    // followed by a space, so one name cannot match as a prefix of another.
    EXPECT_TRUE(Contains(help.Out, std::string("\n  ") + command + " ")) << command;
    // Every command also answers --help on its own with status 0 and its usage line.
    TRun one = TClientProcess(dir, {command, "--help"}).Finish();
    EXPECT_EQ(one.Status, 0) << command;
    EXPECT_TRUE(Contains(one.Out, std::string("Usage: quelm_client [OPTIONS] ") + command)) << one.Out;
  }
}

}  // namespace
}  // namespace quelm
