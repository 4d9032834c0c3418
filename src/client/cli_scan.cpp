// Scans: the command, then a live view of the operation until it ends.

#include <fmt/format.h>

#include <chrono>

#include "client/cli.h"
#include "client/output.h"
#include "platform/ansi_text.h"
#include "platform/terminal.h"
#include "protocol/byte_order.h"

namespace quelm::client {
namespace {

using Clock = std::chrono::steady_clock;

// Gathers what FollowScan saw of one scan, filled by message kind as the replies arrive.
struct TScanOutcome {
  bool Failed = false;             // server message 21
  std::string Results;             // "N"/"L" lines of message 20 or 24
  std::optional<TChannel> Record;  // message 8 of a rescan
  // Set once the abort command has been sent after a first interrupt. PrintResults then exits with
  // kExitInterrupted.
  bool Aborted = false;
  // Holds the last status line with its stamp removed. The failure messages of the scan commands
  // append it.
  std::string LastStatus;
};

// Only a line that starts with "[" loses its prefix up to "] ", so "[00:12] Tuning" gives
// "Tuning". A "] " inside an unbracketed line is kept.
std::string WithoutStamp(const std::string& line) {
  const std::size_t bracket = line.starts_with("[") ? line.find("] ") : std::string::npos;
  return bracket == std::string::npos ? line : line.substr(bracket + 2);
}

// Follows the command just sent until the uptime reply sent behind it
// arrives: commands run in order, so every reply of the scan comes before.
TScanOutcome FollowScan(TCli& cli, bool abortable) {
  TClientSession& session = cli.Session();
  // The uptime request is the end marker. Its kUptime reply is the case that returns from the loop
  // below.
  session.Send(kCommandUptime);
  const bool quiet = cli.Has("quiet");
  const auto started = Clock::now();
  std::string progress = "waiting for the server";
  TScanOutcome outcome;
  int interruptsSeen = 0;

  // Shows the time since start as [mm:ss], so 125 s gives "[02:05]". Minutes keep counting past 59
  // rather than rolling into hours.
  auto elapsed = [&] {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    return fmt::format("[{:02}:{:02}]", seconds / 60, seconds % 60);
  };
  session.OnStatus = [&](const std::string& raw) {
    const std::string line = WithoutStamp(platform::AnsiToUtf8(raw));
    outcome.LastStatus = line;
    if (line.starts_with("Server locked by")) return;  // our own login
    // Lines containing this text, spelled as matched here, replace the progress line instead of
    // being printed as notes.
    if (line.find(" transpoders left") != std::string::npos) {
      progress = line;
    } else if (!quiet) {
      cli.Note(elapsed() + " " + line);
    }
  };
  // A terminal gets a live line; a log gets each new progress text once.
  const bool live = platform::IsTerminal(fileno(cli.Err));
  std::string shown;
  for (;;) {
    // On a terminal the line is redrawn on every pass, about every 250 ms or on each message.
    // Otherwise it is printed only when the text changes.
    if (!quiet && (live || progress != shown)) {
      cli.Progress(elapsed() + " " + progress);
      shown = progress;
    }
    const int interrupts = platform::InterruptCount();
    // The first interrupt of an abortable scan sends the abort and keeps following. A second
    // interrupt, or any interrupt on a non-abortable scan, leaves with kExitInterrupted while the
    // server carries on.
    if (interrupts > interruptsSeen) {
      interruptsSeen = interrupts;
      if (interrupts >= 2 || !abortable)
        throw EClientError(kExitInterrupted, "interrupted; the scan goes on on the server");
      session.Send(kCommandAbort);
      outcome.Aborted = true;
      cli.Note("Stopping after the transponder in progress (Ctrl-C again to leave at once)...");
    }
    std::optional<TMessage> message = session.Next(milliseconds(250));
    if (!message) continue;
    switch (message->Kind) {
      case kOperationBegins:
        if (!message->Payload.empty()) progress = platform::AnsiToUtf8(message->Text());
        break;
      case kRefused: throw NotAllowed();
      case kTransponderScanFailed: outcome.Failed = true; break;
      case kTransponderScanResult:
      case kSatelliteScanResult: outcome.Results += message->Text(); break;
      case kChannelRecord:
        // The record is taken only when the payload is exactly WireSize, and payloads of other
        // sizes are ignored.
        if (message->Payload.size() == TChannel::WireSize)
          outcome.Record =
              TChannel::Read(std::span<const uint8_t, TChannel::WireSize>(message->Payload.data(), TChannel::WireSize));
        break;
      case kUptime:
        cli.EndProgress();
        if (!quiet) cli.Note(elapsed() + " done");
        return outcome;
      default: break;
    }
  }
}

// The first character of each result line tags it: 'L' means lost and anything else means new. The
// rest is parsed, and only its first row is kept.
int PrintResults(TCli& cli, const TScanOutcome& outcome) {
  std::vector<TChannelRow> found, lost;
  for (const std::string& line : SplitTextList(outcome.Results)) {
    if (line.empty()) continue;
    std::vector<TChannelRow> rows = ParseChannelLines(line.substr(1));
    if (rows.empty()) continue;
    (line[0] == 'L' ? lost : found).push_back(std::move(rows.front()));
  }
  if (cli.Json()) {
    fmt::print(cli.Out, "{}\n",
               TJsonObject()
                   .Raw("new", ChannelsOutput(found, true))
                   .Raw("lost", ChannelsOutput(lost, true))
                   .Bool("aborted", outcome.Aborted)
                   .Str());
  } else {
    fmt::print(cli.Out, "New channels: {}\n", found.size());
    if (!found.empty()) fmt::print(cli.Out, "{}", ChannelsOutput(found, false));
    fmt::print(cli.Out, "Lost channels: {}\n", lost.size());
    if (!lost.empty()) fmt::print(cli.Out, "{}", ChannelsOutput(lost, false));
  }
  // An aborted scan exits with kExitInterrupted even though its partial results were printed.
  return outcome.Aborted ? kExitInterrupted : kExitOk;
}

uint16_t PositionOf(const std::string& text) {
  const std::optional<uint16_t> position = ParsePosition(text);
  if (!position) throw EClientError(kExitUsage, "\"" + text + "\" is not a position (try 19.2E, 5W or 192)");
  return *position;
}

// The same strict base-10 check as elsewhere, with an inclusive range. For FREQUENCY, "0" fails
// because the low end is 1.
int32_t WholeNumber(const std::string& text, const char* what, long low, long high) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || value < low || value > high)
    throw EClientError(kExitUsage, fmt::format("{} must be a whole number from {} to {}", what, low, high));
  return static_cast<int32_t>(value);
}

}  // namespace

// Accepts exactly one of H, V, L or R in either case and returns it in upper case, so "v" gives
// 'V'.
char PolarisationArgument(const std::string& text) {
  if (text.size() != 1 || std::string("HVLRhvlr").find(text[0]) == std::string::npos)
    throw EClientError(kExitUsage, "polarisation must be H, V, L or R");
  return static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
}

int ScanTransponderCommand(TCli& cli) {
  TTransponder transponder;
  transponder.Satellite = PositionOf(cli.Positional[0]);
  transponder.Frequency = WholeNumber(cli.Positional[1], "FREQUENCY (MHz)", 1, 100000);
  transponder.Polarisation = PolarisationArgument(cli.Positional[2]);
  transponder.SymbolRate = WholeNumber(cli.Positional[3], "SYMBOLRATE (kS/s)", 1, 1000000);
  // FEC is optional. Without a fifth argument transponder.Fec keeps its default.
  if (cli.Positional.size() > 4) transponder.Fec = WholeNumber(cli.Positional[4], "FEC", 0, 1000);
  TClientSession& session = cli.LogIn();
  // The payload is zero-filled, then Write fills in the fields.
  std::array<uint8_t, TTransponder::WireSize> payload{};
  transponder.Write(payload);
  session.Send(kCommandScanTransponder, payload);
  const TScanOutcome outcome = FollowScan(cli, true);
  if (outcome.Failed) {
    throw EClientError(kExitFailed, "transponder scan failed" +
                                        (outcome.LastStatus.empty() ? std::string() : ": " + outcome.LastStatus));
  }
  return PrintResults(cli, outcome);
}

int ScanSatelliteCommand(TCli& cli) {
  const uint16_t position = PositionOf(cli.Positional[0]);
  TClientSession& session = cli.LogIn();
  const auto payload = Le16Bytes(position);
  // A satellite without transponders would scan nothing without a word.
  session.Send(kCommandTransponderList, payload);
  if (ParseTransponderList(session.Expect({kTransponderList}, cli.Timeout()).Payload).empty())
    throw EClientError(kExitFailed, "the server knows no transponders of " + PositionLabel(position));
  // The same position payload built for the transponder list is sent with the scan command.
  session.Send(kCommandScanSatellite, payload);
  return PrintResults(cli, FollowScan(cli, true));
}

int RescanCommand(TCli& cli) {
  cli.LogIn();
  // The channel is looked up after login, and its Key text is what the rescan command carries.
  const TChannelRow channel = cli.FindChannel(cli.Positional[0]);
  cli.Session().SendText(kCommandRescanChannel, channel.Key);
  const TScanOutcome outcome = FollowScan(cli, true);
  // Success depends only on a complete channel record arriving. The Failed flag is not checked
  // here.
  if (!outcome.Record) {
    throw EClientError(kExitFailed,
                       "rescan failed" + (outcome.LastStatus.empty() ? std::string() : ": " + outcome.LastStatus));
  }
  // The row is rebuilt from the record. Its key, line and name are derived from it the way fetched
  // rows carry them.
  TChannelRow row;
  row.Record = *outcome.Record;
  row.Key = ChannelKey(row.Record);
  row.Line = ChannelToText(row.Record);
  row.Name = platform::AnsiToUtf8(row.Record.Name());
  if (cli.Json()) {
    fmt::print(cli.Out, "{}\n", ChannelsOutput({row}, true));
  } else {
    fmt::print(cli.Out, "Channel updated:\n{}", ChannelsOutput({row}, false));
  }
  return kExitOk;
}

}  // namespace quelm::client
