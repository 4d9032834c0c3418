// The command table: names, arguments, options and help texts.

#include "client/cli.h"

namespace quelm::client {
namespace {

const TOptionInfo kJson{"json", nullptr, "print JSON for scripts instead of a table"};
const TOptionInfo kOutput{"output", "FILE", "write to FILE instead of standard output (also -o)"};
const TOptionInfo kPinFile{"pin-file", "FILE", "read the channel PIN from the first line of FILE"};
const TOptionInfo kPinEnv{"pin-env", "VAR", "read the channel PIN from environment variable VAR"};
const TOptionInfo kNoProgress{"quiet", nullptr, "no progress display, only the result"};

}  // namespace

const std::vector<TOptionInfo>& ConnectionOptions() {
  static const std::vector<TOptionInfo> options = {
      {"host", "HOST", "server address or name (default 127.0.0.1)"},
      {"port", "PORT", "control port (default 15536)"},
      {"user", "NAME",
       "log in as NAME with a password (also -u); without it, log in\n"
       "                             without password (only on the server's machine)"},
      {"password-file", "FILE", "read the password from the first line of FILE"},
      {"password-env", "VAR",
       "read the password from environment variable VAR\n"
       "                             (otherwise it is asked for on the terminal)"},
      {"timeout", "SECONDS", "how long to wait for a reply, whatever else the server sends (default 10)"},
      {"verbose", nullptr,
       "show the greeting and the server's status lines on standard\n"
       "                             error"},
      {"help", nullptr, "show help (also -h)"},
  };
  return options;
}

const std::vector<TCommandInfo>& Commands() {
  static const std::vector<TCommandInfo> commands = {
      {"satellites",
       "",
       0,
       0,
       "list the satellites of the server's card",
       "Shows each satellite's position and name.",
       {kJson},
       ListSatellites},
      {"transponders",
       "POSITION",
       1,
       1,
       "list the transponders of a satellite",
       "Shows frequency (MHz), polarisation, symbol rate (kS/s) and FEC of every\n"
       "transponder the server knows for the satellite at POSITION (19.2E, 5W or 192).",
       {kJson},
       ListTransponders},
      {"channels",
       "",
       0,
       0,
       "list the channels",
       "Shows every channel of the server's satellites: name, position, frequency,\n"
       "polarisation, symbol rate, service id, PIDs, audio languages and whether it is\n"
       "scrambled. JSON output carries each channel's key and full line too.",
       {kJson, {"satellite", "POSITION", "only the channels of this satellite"}},
       ListChannels},
      {"users", "", 0, 0, "list the users", "Needs administrator rights (2).", {kJson}, ListUsers},
      {"uptime", "", 0, 0, "show the server's banner and uptime", "", {kJson}, ShowUptime},
      {"status",
       "",
       0,
       0,
       "show the server's status without logging in",
       "Reads /status.json from the server's status endpoint (the server's option\n"
       "httpport): card, transponder, signal, who holds the server and what streams.\n"
       "Needs no login and leaves the server to whoever holds it. --host names the\n"
       "address, as for the other commands.",
       {kJson, {"http-port", "PORT", "the server's status port (its option httpport)"}},
       ShowStatus},
      {"satellites-text",
       "",
       0,
       0,
       "print the satellite settings of the server's card",
       "Prints the text the server keeps for its card: satellites, LNB bands and\n"
       "DiSEqC directives. Needs administrator rights.",
       {kOutput},
       ShowSatellitesText},
      {"set-satellites",
       "FILE",
       1,
       1,
       "replace the satellite settings of the card",
       "Sends the text of FILE (\"-\" reads standard input) as the card's new satellite\n"
       "settings; the server keeps the old text as a backup and reloads. Needs\n"
       "administrator rights.",
       {},
       ReplaceSatellites},
      {"scan-transponder",
       "POSITION FREQUENCY POLARISATION SYMBOLRATE [FEC]",
       4,
       5,
       "scan one transponder",
       "Tunes to the transponder (frequency in MHz, polarisation H, V, L or R, symbol\n"
       "rate in kS/s, FEC code such as 34 for 3/4) and stores the channels found.\n"
       "Shows progress on standard error and the new (N) and lost (L) channels at the\n"
       "end. Ctrl-C asks the server to stop waiting for a lock. Needs rights 1.",
       {kJson, kNoProgress},
       ScanTransponderCommand},
      {"scan-satellite",
       "POSITION",
       1,
       1,
       "scan every transponder of a satellite",
       "Scans the transponders of the satellite one after the other, showing the\n"
       "progress line, the status lines and the elapsed time; at the end the new (N)\n"
       "and lost (L) channels. Ctrl-C asks the server to stop after the transponder\n"
       "in progress and waits for the scan to end cleanly (press it twice to leave at\n"
       "once). Needs administrator rights.",
       {kJson, kNoProgress},
       ScanSatelliteCommand},
      {"rescan",
       "CHANNEL",
       1,
       1,
       "rescan a channel's transponder and update the channel",
       "Collects the service information of the channel's transponder for 16 seconds\n"
       "and updates the channel when it is found again; then it streams.",
       {kJson, kNoProgress},
       RescanCommand},
      {"watch",
       "CHANNEL",
       1,
       1,
       "switch to a channel and relay its stream",
       "Switches to the channel, adds its video, audio, teletext and subtitle PIDs\n"
       "(or those chosen) and writes the transport stream it receives to standard\n"
       "output or a file, until Ctrl-C, the end of --duration, or the reader closing\n"
       "the pipe. Play it with: quelm_client watch \"Name\" | ffplay -\n"
       "A protected channel asks for its PIN. The stream arrives on UDP port 12345.",
       {kOutput,
        {"streams", "LIST",
         "which PIDs to add: any of video,audio,teletext,subtitles,ca\n"
         "                             (default video,audio,teletext,subtitles)"},
        {"pid", "PID", "add this PID as well (repeatable)"},
        {"duration", "SECONDS", "stop after this many seconds"},
        {"signal", nullptr, "show the signal report on standard error once a second"},
        {"epg", nullptr, "print the EPG the server pushes on standard error"},
        kPinFile,
        kPinEnv},
       WatchCommand},
      {"epg",
       "CHANNEL",
       1,
       1,
       "print the EPG of a channel",
       "Switches to the channel and prints the events the server pushes for it:\n"
       "local start time, duration, title and texts.",
       {kJson,
        {"wait", "SECONDS", "how long to collect (default 15)"},
        {"all", nullptr, "print the events of every service of the transponder"},
        kPinFile,
        kPinEnv},
       EpgCommand},
      {"info",
       "INDEX",
       1,
       1,
       "show a programme's service information",
       "Prints the service descriptor dump of the programme with this index of the\n"
       "current transponder's PAT, or \"?\" when there is none.",
       {},
       ShowProgramInfo},
      {"signal",
       "",
       0,
       0,
       "show the signal reports",
       "Prints the signal report (lock, quality, strength, SNR and the transponder)\n"
       "once a second until Ctrl-C or the end of --duration.",
       {kJson, {"duration", "SECONDS", "stop after this many seconds"}},
       ShowSignal},
      {"xmltv", "", 0, 0, "fetch the server's xmltv file", "", {kOutput}, FetchXmltv},
      {"user-add",
       "NAME",
       1,
       1,
       "create a user or replace one's password and rights",
       "The new password is asked for twice (or read with --new-password-file or\n"
       "--new-password-env) and sent only as its SHA-1 hash. Needs administrator\n"
       "rights.",
       {{"rights", "N",
         "0 watch, 1 also scan transponders and unlock, 2 administrator\n"
         "                             (default 0)"},
        {"new-password-file", "FILE", "read the new password from the first line of FILE"},
        {"new-password-env", "VAR", "read the new password from environment variable VAR"}},
       AddUser},
      {"user-delete", "NAME", 1, 1, "delete a user", "Needs administrator rights.", {}, DeleteUser},
      {"set-pin",
       "CHANNEL",
       1,
       1,
       "protect a channel with a PIN",
       "The PIN (a whole number) is asked for twice or read with --pin-file or\n"
       "--pin-env; 0 removes the protection. Needs administrator rights.",
       {kPinFile, kPinEnv},
       SetPin},
      {"diseqc",
       "COMMAND",
       1,
       1,
       "send a DiSEqC command through the card",
       "COMMAND is handed to the card as it is. Needs administrator rights.",
       {},
       SendDiseqcCommand},
      {"tune",
       "FREQUENCY LOF POLARISATION SYMBOLRATE",
       4,
       4,
       "tune the card directly",
       "Tunes to FREQUENCY (MHz) with local oscillator LOF (MHz), polarisation H, V,\n"
       "L or R and SYMBOLRATE (kS/s), bypassing the satellite settings. Needs\n"
       "administrator rights.",
       {{"tone", nullptr, "switch the 22 kHz tone on"}},
       TuneCommand},
      {"reset-si", "", 0, 0, "reset the server's service-information decoder", "", {}, ResetSiCommand},
      {"reboot",
       "",
       0,
       0,
       "reboot the server's machine, or stop a desktop server",
       "A server running as a service reboots its machine; one started on a desktop\n"
       "closes. Needs administrator rights and --yes.",
       {{"yes", nullptr, "really do it"}},
       RebootCommand},
      {"upload",
       "FILE",
       1,
       1,
       "install a new server program on a service and reboot its machine",
       "FILE replaces the program of a server running as a service once its SHA-1\n"
       "digest is checked; the previous program is kept beside it with the ending\n"
       ".old, and the machine reboots to run the new one. Needs administrator\n"
       "rights.",
       {},
       UploadCommand},
  };
  return commands;
}

}  // namespace quelm::client
