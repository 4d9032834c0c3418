#pragma once

// The service program's installer run with a temporary unit folder and a
// recording stand-in for systemctl: the machine's service manager is never
// called.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/shell.h"
#include "support/temp_dir.h"

namespace quelm::test {

class ServiceInstallFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.Path() / "units");
    dir.Write("systemctl", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\n");
    ::chmod((dir.Path() / "systemctl").c_str(), 0755);
  }

  // Runs the service program (the built one unless named) with the
  // arguments, already quoted for the shell; its output.
  std::string Run(const std::string& arguments, int& status, const std::string& program = QUELM_SERVICE_BINARY) {
    const std::string command = "QUELM_UNIT_FOLDER='" + Units() + "' QUELM_SYSTEMCTL='" +
                                (dir.Path() / "systemctl").string() + "' '" + program + "' " + arguments;
    return RunShell(command, status);
  }

  std::string Units() const { return (dir.Path() / "units").string(); }
  std::string Calls() { return dir.Exists("calls") ? dir.Read("calls") : ""; }
  // The unit's text, empty when there is none.
  std::string Unit(const std::string& name) {
    const std::string path = "units/" + name + ".service";
    return dir.Exists(path) ? dir.Read(path) : "";
  }
  static bool HasLine(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
  }
  static unsigned Mode(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
  }

  TempDir dir;
};

}  // namespace quelm::test
