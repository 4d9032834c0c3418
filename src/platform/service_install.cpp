#include "platform/service_manager.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/files.h"

namespace quelm::platform {
namespace {

// Both settings exist so that an installation can be tried without touching
// the machine's own service manager.
std::string UnitFolder() {
  const char* folder = std::getenv("QUELM_UNIT_FOLDER");
  return folder != nullptr && *folder != '\0' ? folder : "/etc/systemd/system";
}

std::string ManagerProgram() {
  const char* program = std::getenv("QUELM_SYSTEMCTL");
  return program != nullptr && *program != '\0' ? program : "systemctl";
}

std::string UnitPath(const std::string& name) { return UnitFolder() + "/" + name + ".service"; }

void RunManager(std::vector<std::string> args) {
  args.insert(args.begin(), ManagerProgram());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const auto& arg : args) command += (command.empty() ? "" : " ") + arg;
    throw std::runtime_error("\"" + command + "\" failed");
  }
}

// One word of a unit's command line: systemd expands "%" and "$" and splits
// at blanks, so both are escaped and a word with blanks or quotes is quoted.
std::string UnitWord(const std::string& word) {
  std::string escaped;
  bool quote = word.empty();
  for (char c : word) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x20 || code == 0x7F) throw std::runtime_error("control character in a service command line");
    if (c == '%' || c == '$') escaped += c;
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == ' ' || c == '"' || c == '\\' || c == '\'' || c == ';') quote = true;
    escaped += c;
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

std::string PlainLine(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20) throw std::runtime_error("control character in a service setting");
  std::string escaped;
  for (char c : text) escaped += c == '%' ? std::string("%%") : std::string(1, c);
  return escaped;
}

}  // namespace

std::string ServiceUnitText(const TServiceRegistration& service) {
  // The arguments follow the program after one blank, even when empty.
  std::string command = UnitWord(service.Program) + " ";
  if (!service.Arguments.empty()) command += UnitWord(service.Arguments);
  return "[Unit]\n"
         "Description=" +
         PlainLine(service.DisplayName) +
         "\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         command +
         "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

void InstallService(const TServiceRegistration& service) {
  const std::string path = UnitPath(service.Name);
  // The options may hold the database password: only root reads the unit,
  // from its first byte on.
  const mode_t mask = ::umask(077);
  const bool written = WriteFileAtomic(path, ServiceUnitText(service)) && ::chmod(path.c_str(), 0600) == 0;
  ::umask(mask);
  if (!written) throw std::runtime_error("Can't write " + path + ": " + std::strerror(errno));
  RunManager({"daemon-reload"});
  RunManager({"enable", service.Name + ".service"});
}

void UninstallService(const std::string& name) {
  const std::string path = UnitPath(name);
  if (!FileExists(path)) throw std::runtime_error("The service " + name + " is not installed");
  RunManager({"disable", "--now", name + ".service"});
  if (!RemoveFile(path)) throw std::runtime_error("Can't remove " + path + ": " + std::strerror(errno));
  RunManager({"daemon-reload"});
}

}  // namespace quelm::platform
