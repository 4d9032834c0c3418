// The systemd unit of the service host: how it starts, when systemd starts
// it again, and the little of the machine it may touch.
#include <stdexcept>

#include "platform/service_manager.h"

namespace quelm::platform {
namespace {

void RefuseControls(const std::string& text, const char* what) {
  for (char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x20 || code == 0x7F) throw std::runtime_error(std::string("control character in ") + what);
  }
}

// One word of a unit's command line: systemd expands "%" and "$" and splits
// at blanks, so both are escaped and a word with blanks or quotes is quoted.
std::string UnitWord(const std::string& word) {
  RefuseControls(word, "a service command line");
  std::string escaped;
  bool quote = word.empty();
  for (char c : word) {
    if (c == '%' || c == '$') escaped += c;
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == ' ' || c == '"' || c == '\\' || c == '\'' || c == ';') quote = true;
    escaped += c;
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

// A setting taken as the rest of its line, with "%" specifiers only.
std::string PlainLine(const std::string& text) {
  RefuseControls(text, "a service setting");
  std::string escaped;
  for (char c : text) escaped += c == '%' ? std::string("%%") : std::string(1, c);
  return escaped;
}

// One path of a blank-separated list: quoted, as a path may hold blanks.
std::string ListedPath(const std::string& path) {
  if (path.empty() || path[0] != '/') throw std::runtime_error("not an absolute folder: " + path);
  RefuseControls(path, "a service folder");
  std::string escaped;
  for (char c : path) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c == '%' ? std::string("%%") : std::string(1, c);
  }
  return "\"" + escaped + "\"";
}

// User and credential names go into the unit as they are.
void RefuseUnusualName(const std::string& name, const char* what) {
  for (char c : name) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!plain || name[0] == '-') throw std::runtime_error(std::string("not a ") + what + ": " + name);
  }
  if (name.empty()) throw std::runtime_error(std::string("no ") + what);
}

}  // namespace

bool ServiceCredentialsSupported() { return true; }

std::string ServiceUnitText(const TServiceRegistration& service) {
  // The arguments follow the program after one blank, even when empty.
  std::string command = UnitWord(service.Program) + " ";
  if (!service.Arguments.empty()) command += UnitWord(service.Arguments);

  std::string unit = "[Unit]\nDescription=" + PlainLine(service.DisplayName) +
                     "\n"
                     "Wants=network-online.target\n"
                     "After=network-online.target\n";
  if (service.AfterDatabase) unit += "After=mariadb.service mysql.service\n";
  unit +=
      "# Started again after a crash or a failed start, five times in ten minutes at most.\n"
      "StartLimitIntervalSec=10min\n"
      "StartLimitBurst=5\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=" +
      command +
      "\n"
      "Restart=on-failure\n"
      "RestartSec=5s\n";
  for (const auto& credential : service.Credentials) {
    RefuseUnusualName(credential.Name, "credential name");
    if (credential.File.empty() || credential.File[0] != '/')
      throw std::runtime_error("not an absolute file: " + credential.File);
    unit += "LoadCredential=" + credential.Name + ":" + PlainLine(credential.File) + "\n";
  }

  // Rebooting after an upload is the one right beyond an ordinary user's
  // (and a port below 1024 when one is asked for). Root keeps the right to
  // write into the service's folders whoever owns them.
  std::string rights = "CAP_SYS_BOOT";
  if (service.LowPort) rights += " CAP_NET_BIND_SERVICE";
  if (service.User.empty() || service.User == "root") {
    unit += "CapabilityBoundingSet=" + rights + " CAP_DAC_OVERRIDE\n";
  } else {
    RefuseUnusualName(service.User, "user name for a service");
    unit += "User=" + service.User +
            "\n"
            "SupplementaryGroups=video\n"
            "AmbientCapabilities=" +
            rights +
            "\n"
            "CapabilityBoundingSet=" +
            rights + "\n";
  }

  std::string writable;
  for (const auto& folder : service.WritableFolders) writable += " " + ListedPath(folder);
  unit +=
      "# The server's own priorities, which it may no longer raise itself.\n"
      "Nice=-10\n"
      "LimitRTPRIO=99\n"
      "NoNewPrivileges=yes\n"
      "ProtectSystem=strict\n";
  if (!writable.empty()) unit += "ReadWritePaths=" + writable.substr(1) + "\n";
  unit +=
      "PrivateTmp=yes\n"
      "DevicePolicy=closed\n"
      "DeviceAllow=char-DVB rw\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "RestrictNamespaces=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
      "SystemCallArchitectures=native\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return unit;
}

}  // namespace quelm::platform
