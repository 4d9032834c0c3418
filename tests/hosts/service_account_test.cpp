// The service installed for a dedicated account: it must exist and be able
// to write the data folder and the program's folder (uploads), and it gets
// the group video and the reboot right, nothing more.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "service_install_fixture.h"

namespace quelm {
namespace {

namespace fs = std::filesystem;

class ServiceAccount : public test::ServiceInstallFixture {
 protected:
  void SetUp() override {
    test::ServiceInstallFixture::SetUp();
    fs::create_directories(dir.Path() / "data");
    fs::create_directories(dir.Path() / "bin");
    data = (dir.Path() / "data").string();
    bin = (dir.Path() / "bin").string();
  }
  std::string data;
  std::string bin;
};

TEST_F(ServiceAccount, TheAccountMustExistAndReachEveryFolderTheServiceWrites) {
  const std::string built = fs::canonical(QUELM_SERVICE_BINARY).parent_path().string();
  struct Case {
    const char* what;
    std::string options;
    fs::perms dataMode;
    std::string message;
  } cases[] = {
      {"unknown account", "serviceuser=quelm-test-no-such-user", fs::perms(0777),
       "There is no user quelm-test-no-such-user"},
      {"data folder", "serviceuser=nobody,basepath=" + data, fs::perms(0755), "The user nobody can't write to " + data},
      {"program folder", "serviceuser=nobody,basepath=" + data, fs::perms(0777),
       "The user nobody can't write to " + built},
  };
  for (const auto& c : cases) {
    fs::permissions(data, c.dataMode);
    int status = -1;
    const std::string output = Run("/install cardno=4," + c.options, status);
    EXPECT_NE(status, 0) << c.what;
    EXPECT_EQ(output, c.message + "\n") << c.what;
    EXPECT_EQ(Unit("QuelmServer4"), "") << c.what;
  }
}

TEST_F(ServiceAccount, TheUnitRunsAsTheAccountWithOnlyTheRightsTheServerUses) {
  // A copy of the program in a folder the account may write, as an upload needs.
  const std::string program = bin + "/quelm_server_service";
  fs::copy_file(QUELM_SERVICE_BINARY, program);
  fs::permissions(data, fs::perms(0777));
  fs::permissions(bin, fs::perms(0777));
  struct Case {
    std::string options;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  } cases[] = {
      {"serviceuser=nobody,basepath=" + data,
       {"User=nobody", "SupplementaryGroups=video", "AmbientCapabilities=CAP_SYS_BOOT",
        "CapabilityBoundingSet=CAP_SYS_BOOT", "ReadWritePaths=\"" + data + "\" \"" + bin + "\"",
        "ExecStart=" + program + " cardno=4,serviceuser=nobody,basepath=" + data},
       {"CAP_DAC_OVERRIDE"}},
      // A port below 1024 needs its own right.
      {"serviceuser=nobody,port=80",
       {"AmbientCapabilities=CAP_SYS_BOOT CAP_NET_BIND_SERVICE",
        "CapabilityBoundingSet=CAP_SYS_BOOT CAP_NET_BIND_SERVICE", "ReadWritePaths=\"" + bin + "\""},
       {"CAP_DAC_OVERRIDE"}},
      // Root writes into folders whoever owns them, but gains nothing else.
      {"serviceuser=root",
       {"CapabilityBoundingSet=CAP_SYS_BOOT CAP_DAC_OVERRIDE"},
       {"User=", "AmbientCapabilities=", "SupplementaryGroups="}},
  };
  for (const auto& c : cases) {
    int status = -1;
    const std::string output = Run("/install cardno=4," + c.options, status, program);
    ASSERT_EQ(status, 0) << c.options << ": " << output;
    const std::string unit = Unit("QuelmServer4");
    for (const auto& line : c.lines) EXPECT_TRUE(HasLine(unit, line)) << c.options << ": " << line << "\n" << unit;
    for (const auto& part : c.absent) EXPECT_EQ(unit.find(part), std::string::npos) << c.options << ": " << part;
  }
}

}  // namespace
}  // namespace quelm
