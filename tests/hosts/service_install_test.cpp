// Installing and removing the service host, with a temporary unit folder and
// a recording stand-in for systemctl: the machine's service manager is never
// called.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/service_manager.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace quelm {
namespace {

class ServiceInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.Path() / "units");
    dir.Write("systemctl", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\n");
    ::chmod((dir.Path() / "systemctl").c_str(), 0755);
  }

  // Runs the service program with the arguments (already quoted for the
  // shell); its output.
  std::string Run(const std::string& arguments, int& status) {
    const std::string command = "QUELM_UNIT_FOLDER='" + (dir.Path() / "units").string() + "' QUELM_SYSTEMCTL='" +
                                (dir.Path() / "systemctl").string() + "' '" + QUELM_SERVICE_BINARY + "' " + arguments;
    return test::RunShell(command, status);
  }

  std::string Calls() { return dir.Exists("calls") ? dir.Read("calls") : ""; }

  test::TempDir dir;
};

TEST_F(ServiceInstall, TheUnitIsNamedAfterTheInstanceAndStartsWithTheInstallingOptions) {
  const std::string program = std::filesystem::canonical(QUELM_SERVICE_BINARY).string();
  struct Case {
    const char* arguments;
    const char* unit;
    const char* description;
    std::string start;
  } cases[] = {
      {"/install cardno=1,log", "QuelmServer1.service", "Quelm server service1", program + " cardno=1,log"},
      // The rule appends a blank even without options.
      {"-INSTALL", "QuelmServer0.service", "Quelm server service0", program + " "},
      {"cardno=2 /Install", "QuelmServer2.service", "Quelm server service2", program + " cardno=2"},
  };
  for (const auto& c : cases) {
    int status = -1;
    const std::string output = Run(c.arguments, status);
    EXPECT_EQ(status, 0) << c.arguments << ": " << output;
    EXPECT_EQ(output, "Service installed successfully\n") << c.arguments;
    const std::string unit = "units/" + std::string(c.unit);
    ASSERT_TRUE(dir.Exists(unit)) << c.arguments;
    const std::string text = dir.Read(unit);
    EXPECT_NE(text.find("\nDescription=" + std::string(c.description) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExecStart=" + c.start + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nType=notify\n"), std::string::npos) << text;
    struct stat st {};
    ::stat((dir.Path() / unit).c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the options may carry the database password";
    EXPECT_EQ(Calls(), "daemon-reload\nenable " + std::string(c.unit) + "\n") << c.arguments;
    std::filesystem::remove(dir.Path() / "calls");
  }
}

TEST_F(ServiceInstall, UninstallDisablesAndRemovesOnlyItsOwnUnit) {
  int status = -1;
  Run("/install /silent cardno=1", status);
  Run("/install /silent cardno=2", status);
  std::filesystem::remove(dir.Path() / "calls");

  const std::string output = Run("/UNINSTALL -silent cardno=1", status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "") << "silent";
  EXPECT_FALSE(dir.Exists("units/QuelmServer1.service"));
  EXPECT_TRUE(dir.Exists("units/QuelmServer2.service"));
  EXPECT_EQ(Calls(), "disable --now QuelmServer1.service\ndaemon-reload\n");

  // Nothing to remove is an error a person sees.
  const std::string again = Run("/uninstall cardno=1", status);
  EXPECT_NE(status, 0);
  EXPECT_NE(again.find("not installed"), std::string::npos) << again;
}

TEST(ServiceUnitText, BlanksQuotesAndExpansionCharactersReachTheProgramUnchanged) {
  const std::string text =
      platform::ServiceUnitText({"QuelmServer0", "Quelm server 100%", "/opt/my quelm/server", "mysqlpass=a$b%c\"d"});
  EXPECT_NE(text.find("\nDescription=Quelm server 100%%\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExecStart=\"/opt/my quelm/server\" \"mysqlpass=a$$b%%c\\\"d\"\n"), std::string::npos) << text;
  // A line break would start a unit line of its own.
  EXPECT_THROW(platform::ServiceUnitText({"QuelmServer0", "x", "/bin/server", "log\nExecStartPre=/bin/evil"}),
               std::runtime_error);
}

}  // namespace
}  // namespace quelm
