// systemd's own reading of the service's unit: every directive known and
// valid, and the values systemd takes from them.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/service_manager.h"
#include "service_install_fixture.h"

namespace quelm {
namespace {

namespace fs = std::filesystem;

class ServiceUnitVerify : public test::ServiceInstallFixture {
 protected:
  // What `systemd-analyze verify` says of the unit file; with `dump`, its
  // debug output, which holds the unit's settings as systemd read them.
  std::string Verify(const std::string& unit, bool dump, int& status) {
    // Its scratch folders go below the test's own.
    fs::create_directories(dir.Path() / "scratch");
    return test::RunShell(std::string(dump ? "SYSTEMD_LOG_LEVEL=debug " : "") + "TMPDIR='" +
                              (dir.Path() / "scratch").string() + "' systemd-analyze verify '" + unit + "'",
                          status);
  }

  void ExpectTaken(const std::string& unit, const std::vector<std::string>& settings) {
    int status = -1;
    const std::string output = Verify(unit, false, status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "") << "every directive known and valid";
    const std::string dump = Verify(unit, true, status);
    std::string missing;
    for (const auto& setting : settings)
      if (dump.find("\t" + setting + "\n") == std::string::npos) missing += setting + "\n";
    EXPECT_EQ(missing, "") << "settings systemd did not take as written";
  }
};

TEST_F(ServiceUnitVerify, SystemdTakesEveryDirectiveOfTheUnitsTheInstallerWrites) {
  int status = -1;
  ASSERT_EQ((test::RunShell("systemd-analyze --version", status), status), 0) << "systemd-analyze is missing";
  const std::string program = fs::canonical(QUELM_SERVICE_BINARY).string();
  const std::string programFolder = fs::path(program).parent_path().string();
  fs::create_directories(dir.Path() / "data");
  const std::string data = (dir.Path() / "data").string();
  const std::vector<std::string> sandbox = {"Type: notify",
                                            "Restart: on-failure",
                                            "RestartSec: 5s",
                                            "ProtectSystem: strict",
                                            "PrivateTmp: yes",
                                            "DevicePolicy: closed",
                                            "DeviceAllow: char-DVB rw",
                                            "Nice: -10",
                                            "LimitRTPRIO: 99",
                                            "RestrictSUIDSGID: yes",
                                            "ProtectKernelTunables: yes",
                                            "ProtectKernelModules: yes",
                                            "ProtectControlGroups: yes",
                                            "LockPersonality: yes"};

  // As root, installed with a password, a database and a low port.
  const std::string output =
      Run("/install cardno=5,port=80,db=mysql,mysqlhost=db,mysqlpass=s3cret,log,basepath=" + data, status);
  ASSERT_EQ(status, 0) << output;
  auto settings = sandbox;
  settings.insert(settings.end(), {"CapabilityBoundingSet: cap_dac_override cap_net_bind_service cap_sys_boot",
                                   "ReadWritePaths: " + data + " " + programFolder,
                                   "Command Line: " + program +
                                       " cardno=5,port=80,db=mysql,mysqlhost=db,mysqlpassfile=mysqlpass,log,"
                                       "basepath=" +
                                       data});
  ExpectTaken(Units() + "/QuelmServer5.service", settings);

  // For a dedicated account (whose name systemd does not look up here).
  platform::TServiceRegistration service;
  service.Name = "QuelmServer6";
  service.DisplayName = "Quelm server service6";
  service.Program = program;
  service.Arguments = "cardno=6,log,mysqlpassfile=mysqlpass";
  service.WritableFolders = {data, programFolder};
  service.User = "quelm";
  service.Credentials.push_back({"mysqlpass", std::nullopt, data + "/pass"});
  dir.Write("units/QuelmServer6.service", platform::ServiceUnitText(service));
  settings = sandbox;
  settings.insert(settings.end(), {"User: quelm", "SupplementaryGroups: video", "AmbientCapabilities: cap_sys_boot",
                                   "CapabilityBoundingSet: cap_sys_boot"});
  ExpectTaken(Units() + "/QuelmServer6.service", settings);
}

}  // namespace
}  // namespace quelm
