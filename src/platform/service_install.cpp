#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "platform/files.h"
#include "platform/secret_file.h"
#include "platform/service_account.h"
#include "platform/service_manager.h"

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

// The unit's secrets, beside it in a folder of their own that only root
// may enter; systemd hands them to the service as credentials.
std::string SecretsFolder(const std::string& name) { return UnitFolder() + "/" + name + ".credentials"; }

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

// Written for root only from the first byte on.
bool WritePrivateFile(const std::string& path, const std::string& content) {
  const mode_t mask = ::umask(077);
  const bool written = WriteFileAtomic(path, content) && ::chmod(path.c_str(), 0600) == 0;
  ::umask(mask);
  return written;
}

void RemoveSecrets(const std::string& name) {
  std::error_code error;
  std::filesystem::remove_all(SecretsFolder(name), error);
  if (error) throw std::runtime_error("Can't remove " + SecretsFolder(name) + ": " + error.message());
}

// Each credential with a secret gets a file of its own; a given file must
// already be kept from others, as the server would demand of it.
void StoreCredentials(const TServiceRegistration& service) {
  RemoveSecrets(service.Name);
  const std::string folder = SecretsFolder(service.Name);
  for (const auto& credential : service.Credentials) {
    if (!credential.Secret) {
      std::string reason;
      if (!ReadSecretFile(credential.File, reason))
        throw std::runtime_error("Can't use " + credential.File + ": " + reason);
      continue;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::runtime_error("Can't create " + folder + ": " + std::strerror(errno));
    if (!WritePrivateFile(credential.File, *credential.Secret))
      throw std::runtime_error("Can't write " + credential.File + ": " + std::strerror(errno));
  }
}

}  // namespace

void InstallService(const TServiceRegistration& service) {
  for (const auto& folder : service.WritableFolders) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) throw std::runtime_error("There is no folder " + folder);
  }
  if (!service.User.empty() && service.User != "root")
    CheckServiceAccount(service.User, service.WritableFolders, service.Program);
  TServiceRegistration unit = service;
  for (auto& credential : unit.Credentials)
    if (credential.Secret) credential.File = SecretsFolder(service.Name) + "/" + credential.Name;
  // The text first: a setting it cannot hold leaves nothing behind.
  const std::string text = ServiceUnitText(unit);
  StoreCredentials(unit);
  const std::string path = UnitPath(service.Name);
  // Only root reads the unit: the options may be private beyond the password.
  if (!WritePrivateFile(path, text)) throw std::runtime_error("Can't write " + path + ": " + std::strerror(errno));
  RunManager({"daemon-reload"});
  RunManager({"enable", service.Name + ".service"});
}

void UninstallService(const std::string& name) {
  const std::string path = UnitPath(name);
  if (!FileExists(path)) throw std::runtime_error("The service " + name + " is not installed");
  RunManager({"disable", "--now", name + ".service"});
  if (!RemoveFile(path)) throw std::runtime_error("Can't remove " + path + ": " + std::strerror(errno));
  RemoveSecrets(name);
  RunManager({"daemon-reload"});
}

}  // namespace quelm::platform
