// The service host under the system's own service control manager (Wine's,
// in the test build's private prefix): installed, started, reached by a
// client, paused, continued, stopped and removed.
#include <windows.h>
// Needs the declarations of windows.h first.
#include <sddl.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/socket_api.h"
#include "support/child_process.h"
#include "support/protocol_client.h"
#include "support/temp_dir.h"

namespace quelm {
namespace {

using namespace std::chrono_literals;

// The build gives the program as a path of the build machine; Wine shows
// that machine's root as drive Z:.
std::string SystemPath(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

const std::string kProgram = SystemPath(QUELM_SERVICE_BINARY);

// Runs the service program with `arguments` (words split at blanks); its
// exit code and output.
int RunProgram(const std::string& arguments, std::string& output) {
  std::vector<std::string> words;
  std::istringstream in(arguments);
  for (std::string word; in >> word;) words.push_back(word);
  test::TChildOptions options;
  options.MergeError = true;
  int status = -1;
  output = test::RunProgram(kProgram, words, status, options, 30s);
  // The C library writes text lines with CR LF.
  std::erase(output, '\r');
  return status;
}

std::string ImagePath(const std::string& service) {
  char value[2048] = {};
  DWORD size = sizeof value;
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\" + service;
  if (::RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), "ImagePath", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                     nullptr, value, &size) != ERROR_SUCCESS) {
    return "(none)";
  }
  return value;
}

// Who may do what with the service's registry key, as security descriptor text.
std::string KeyAccess(const std::string& service) {
  HKEY key = nullptr;
  const std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + service;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, READ_CONTROL, &key) != ERROR_SUCCESS) return "(none)";
  std::string descriptor(4096, '\0');
  DWORD size = static_cast<DWORD>(descriptor.size());
  std::string text = "(unreadable)";
  if (::RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor.data(), &size) == ERROR_SUCCESS) {
    char* converted = nullptr;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor.data(), SDDL_REVISION_1,
                                                               DACL_SECURITY_INFORMATION, &converted, nullptr)) {
      text = converted;
      ::LocalFree(converted);
    }
  }
  ::RegCloseKey(key);
  return text;
}

uint16_t FreePort() {
  const int socket = platform::OpenSocket(SOCK_STREAM, false);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  uint16_t port = 0;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  platform::CloseSocket(socket);
  return port;
}

class ServiceManager : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
  }

  // Whatever a failed test left is stopped and removed.
  void TearDown() override {
    for (const char* name : {"QuelmServer0", "QuelmServer1"}) {
      SC_HANDLE service = ::OpenServiceA(manager_, name, SERVICE_ALL_ACCESS);
      if (service == nullptr) continue;
      SERVICE_STATUS status{};
      ::ControlService(service, SERVICE_CONTROL_STOP, &status);
      ::DeleteService(service);
      ::CloseServiceHandle(service);
    }
    ::CloseServiceHandle(manager_);
  }

  SC_HANDLE Open(const std::string& name) { return ::OpenServiceA(manager_, name.c_str(), SERVICE_ALL_ACCESS); }

  // The state once it is `wanted`, or the last one seen after 30 s.
  static DWORD WaitForState(SC_HANDLE service, DWORD wanted) {
    SERVICE_STATUS status{};
    for (int attempt = 0; attempt < 300; ++attempt) {
      if (!::QueryServiceStatus(service, &status)) return 0;
      if (status.dwCurrentState == wanted) break;
      std::this_thread::sleep_for(100ms);
    }
    return status.dwCurrentState;
  }

  std::string Uptime() {
    test::TProtocolClient client;
    if (!client.LogInLocally(port_) || !client.Send(22)) return {};
    auto report = client.WaitFor(23);
    return report ? report->Text() : std::string();
  }

  SC_HANDLE manager_ = nullptr;
  uint16_t port_ = 0;
};

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(ServiceManager, TheServiceIsNamedAfterTheInstanceAndStartsWithTheInstallingOptions) {
  struct Case {
    const char* arguments;
    const char* name;
    const char* displayName;
    std::string imagePath;
    bool restricted;  // the options may hold a password
  } cases[] = {
      {"/install cardno=1,log", "QuelmServer1", "Quelm server service1", "\"" + kProgram + "\" cardno=1,log", true},
      // The rule appends a blank even without options.
      {"-INSTALL", "QuelmServer0", "Quelm server service0", "\"" + kProgram + "\" ", false},
  };
  for (const auto& c : cases) {
    std::string output;
    EXPECT_EQ(RunProgram(c.arguments, output), 0) << c.arguments << ": " << output;
    EXPECT_EQ(output, "Service installed successfully\n") << c.arguments;
    SC_HANDLE service = Open(c.name);
    ASSERT_NE(service, nullptr) << c.arguments;
    char config[4096];
    DWORD needed = 0;
    ASSERT_TRUE(
        ::QueryServiceConfigA(service, reinterpret_cast<QUERY_SERVICE_CONFIGA*>(config), sizeof config, &needed));
    const auto* settings = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(config);
    EXPECT_STREQ(settings->lpDisplayName, c.displayName);
    EXPECT_EQ(settings->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    ::CloseServiceHandle(service);
    EXPECT_EQ(ImagePath(c.name), c.imagePath);
    if (c.restricted) {
      EXPECT_EQ(KeyAccess(c.name), "D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)");
    }
  }

  std::string output;
  EXPECT_EQ(RunProgram("/UNINSTALL -silent cardno=1", output), 0) << output;
  EXPECT_EQ(output, "") << "silent";
  EXPECT_EQ(Open("QuelmServer1"), nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  SC_HANDLE other = Open("QuelmServer0");
  EXPECT_NE(other, nullptr) << "only its own instance goes";
  ::CloseServiceHandle(other);
  // Nothing to remove is an error a person sees.
  EXPECT_NE(RunProgram("/uninstall cardno=1", output), 0);
  EXPECT_NE(output.find("not installed"), std::string::npos) << output;
}

TEST_F(ServiceManager, StartPauseContinueAndStopAsTheServiceManagerAsks) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.Path() / "DB");
  port_ = FreePort();
  const std::string options = "cardno=1,log,force-null,basepath=" + dir.Base() + ",port=" + std::to_string(port_);
  std::string output;
  ASSERT_EQ(RunProgram("/install /silent " + options, output), 0) << output;
  SC_HANDLE service = Open("QuelmServer1");
  ASSERT_NE(service, nullptr);

  ASSERT_TRUE(::StartServiceA(service, 0, nullptr));
  ASSERT_EQ(WaitForState(service, SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  const std::string first = Uptime();
  EXPECT_TRUE(first.starts_with("QUELM server (win32 service mode)\r\nBuild date: 15.01.2006\r\n")) << first;
  EXPECT_EQ(Count(first, "Fake mode, CardId: "), 1u) << first;

  SERVICE_STATUS status{};
  ASSERT_TRUE(::ControlService(service, SERVICE_CONTROL_PAUSE, &status));
  EXPECT_EQ(WaitForState(service, SERVICE_PAUSED), static_cast<DWORD>(SERVICE_PAUSED));
  test::TProtocolClient probe;
  EXPECT_FALSE(probe.Connect(port_, 500ms)) << "a paused service has no server";

  ASSERT_TRUE(::ControlService(service, SERVICE_CONTROL_CONTINUE, &status));
  EXPECT_EQ(WaitForState(service, SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(Count(Uptime(), "Fake mode, CardId: "), 2u) << "each continue adds a card line";

  ASSERT_TRUE(::ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(WaitForState(service, SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
  ASSERT_TRUE(::QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  ::CloseServiceHandle(service);
  const std::string log = dir.Read("quelm.log");
  EXPECT_NE(log.find("QUELM server (win32 service mode). Build date: 15.01.2006"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "QUELM server stopped."), 2u) << log;

  EXPECT_EQ(RunProgram("/uninstall /silent cardno=1", output), 0) << output;
}

TEST_F(ServiceManager, AServiceWithoutACardStopsWithAnError) {
  test::TempDir dir;
  std::string output;
  ASSERT_EQ(RunProgram("/install /silent cardno=1,log,basepath=" + dir.Base(), output), 0) << output;
  SC_HANDLE service = Open("QuelmServer1");
  ASSERT_NE(service, nullptr);
  ::StartServiceA(service, 0, nullptr);
  EXPECT_EQ(WaitForState(service, SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
  SERVICE_STATUS status{};
  ASSERT_TRUE(::QueryServiceStatus(service, &status));
  EXPECT_NE(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR)) << "the manager must see a failed start";
  ::CloseServiceHandle(service);
  EXPECT_NE(dir.Read("quelm.log").find("Can't find supported DVB card, exiting."), std::string::npos);
}

}  // namespace
}  // namespace quelm
