#pragma once

// The command-line program: options, the command table, help texts and the
// commands themselves (one file per group).

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/records.h"
#include "client/session.h"

namespace quelm::client {

struct TOptionInfo {
  const char* Name;   // long name without "--"
  const char* Value;  // placeholder of its value; nullptr for a flag
  const char* Help;
};

class TCli;
using TCommandFunction = int (*)(TCli&);

struct TCommandInfo {
  const char* Name;
  const char* Arguments;  // "CHANNEL [INDEX]"
  int MinArguments;
  int MaxArguments;
  const char* Summary;
  const char* Details;
  std::vector<TOptionInfo> Options;  // besides the connection options
  TCommandFunction Run;
};

const std::vector<TCommandInfo>& Commands();
const std::vector<TOptionInfo>& ConnectionOptions();

class TCli {
 public:
  TCli(FILE* out, FILE* err) : Out(out), Err(err) {}

  // The whole program: parses, runs, reports; returns the exit status.
  int Run(const std::vector<std::string>& arguments);

  // --- for the commands ---
  FILE* Out;
  FILE* Err;
  std::vector<std::string> Positional;
  bool Has(const std::string& option) const { return options_.count(option) != 0; }
  std::string Value(const std::string& option, const std::string& fallback = "") const;
  std::vector<std::string> Values(const std::string& option) const;
  // A whole number option within [low, high]; usage error otherwise.
  long Number(const std::string& option, long fallback, long low, long high) const;
  bool Json() const { return Has("json"); }
  milliseconds Timeout() const { return timeout_; }

  // Connects and logs in as the options say.
  TClientSession& LogIn();
  TClientSession& Session() { return session_; }

  // The channel list of the server (messages 10 and 4).
  std::vector<TChannelRow> FetchChannels();
  // A channel named by its key or its name (exact, then a unique part of
  // it, either ignoring case); a usage error lists the candidates.
  TChannelRow FindChannel(const std::string& keyOrName);

  // A secret from --NAME-file, --NAME-env or a prompt on the terminal.
  std::string Secret(const std::string& option, const std::string& prompt, bool confirm = false) const;

  // A progress or status text on standard error (a live line on a
  // terminal). Lines end any live line first.
  void Progress(const std::string& text);
  void Note(const std::string& text);
  void EndProgress();

 private:
  int Execute(const TCommandInfo& command);
  void PrintHelp(const TCommandInfo* command) const;

  std::map<std::string, std::vector<std::string>> options_;
  milliseconds timeout_{10000};
  TClientSession session_;
  bool liveLine_ = false;
};

// Command groups.
int ListSatellites(TCli& cli);
int ListTransponders(TCli& cli);
int ListChannels(TCli& cli);
int ListUsers(TCli& cli);
int ShowUptime(TCli& cli);
int ShowStatus(TCli& cli);
int ShowSatellitesText(TCli& cli);
int ReplaceSatellites(TCli& cli);
int ShowProgramInfo(TCli& cli);
int FetchXmltv(TCli& cli);
int ShowSignal(TCli& cli);
int ScanTransponderCommand(TCli& cli);
int ScanSatelliteCommand(TCli& cli);
int RescanCommand(TCli& cli);
int WatchCommand(TCli& cli);
int EpgCommand(TCli& cli);
int AddUser(TCli& cli);
int DeleteUser(TCli& cli);
int SetPin(TCli& cli);
int SendDiseqcCommand(TCli& cli);
int TuneCommand(TCli& cli);
int ResetSiCommand(TCli& cli);
int RebootCommand(TCli& cli);
int UploadCommand(TCli& cli);

// Shared by the channel commands: switches to the channel, unlocking it
// with the PIN when it is protected; the record the server sent.
TChannel SwitchTo(TCli& cli, const TChannelRow& channel);

// "H", "v", ... as the upper-case letter; a usage error otherwise.
char PolarisationArgument(const std::string& text);

// A channel table, or a JSON array of channels.
std::string ChannelsOutput(const std::vector<TChannelRow>& rows, bool json);

// Writes a file, or standard output for "" and "-"; throws on failure.
void WriteOutput(TCli& cli, const std::string& path, const std::string& bytes);

}  // namespace quelm::client
