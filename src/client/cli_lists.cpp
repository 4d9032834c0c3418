// Listings and the commands that only read or replace a text.

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "client/cli.h"
#include "client/output.h"
#include "platform/ansi_text.h"
#include "platform/terminal.h"
#include "protocol/byte_order.h"

namespace quelm::client {
namespace {

// A polarisation of 0 means none is known and prints as "?". Any other byte prints as that one
// character, so 'H' gives "H".
std::string PolarisationText(char polarisation) { return polarisation == 0 ? "?" : std::string(1, polarisation); }

// An empty list gives "-" so a table cell is never blank. Otherwise the values are joined with
// commas, so {101, 102} gives "101,102".
std::string JoinNumbers(const std::vector<uint16_t>& values) {
  return values.empty() ? "-" : fmt::format("{}", fmt::join(values, ","));
}

// ParsePosition does the parsing. A text it rejects ends the command with kExitUsage, and the
// message quotes the text and the accepted forms.
uint16_t PositionArgument(const std::string& text) {
  const std::optional<uint16_t> position = ParsePosition(text);
  if (!position) throw EClientError(kExitUsage, "\"" + text + "\" is not a position (try 19.2E, 5W or 192)");
  return *position;
}

// Builds one channel as a JSON object. Key and Line pass through AnsiToUtf8, while Name is used as
// stored. The audio and subtitle lists are computed once so that each language list is cut to the
// PID count of its own list.
std::string ChannelJson(const TChannelRow& row) {
  const TChannel& c = row.Record;
  const auto audio = ListValues(c.AudioPids);
  const auto subtitles = ListValues(c.SubtitlePids);
  return TJsonObject()
      .Text("name", row.Name)
      .Text("key", platform::AnsiToUtf8(row.Key))
      .Number("position", c.Transponder.Satellite)
      .Text("positionText", PositionLabel(c.Transponder.Satellite))
      .Number("frequency", c.Transponder.Frequency)
      .Text("polarisation", PolarisationText(c.Transponder.Polarisation))
      .Number("symbolRate", c.Transponder.SymbolRate)
      .Number("programIndex", c.ProgramIndex)
      .Number("serviceId", c.ProgramNumber)
      .Number("pmtPid", c.PmtPid)
      .Number("pcrPid", c.PcrPid)
      .Raw("videoPids", JsonNumbers(ListValues(c.VideoPids)))
      .Raw("audioPids", JsonNumbers(audio))
      .Raw("audioLanguages", JsonStrings(LanguageValues(c.AudioLanguages, audio.size())))
      .Raw("teletextPids", JsonNumbers(ListValues(c.TeletextPids)))
      .Raw("subtitlePids", JsonNumbers(subtitles))
      .Raw("subtitleLanguages", JsonStrings(LanguageValues(c.SubtitleLanguages, subtitles.size())))
      .Raw("caPids", JsonNumbers(ListValues(c.CaPids)))
      .Raw("caSystemIds", JsonNumbers(ListValues(c.CaSystemIds)))
      .Bool("scrambled", IsScrambled(c))
      .Text("line", platform::AnsiToUtf8(row.Line))
      .Str();
}

// Gives one table row. The order of the cells must match the twelve headings of kChannelHeader.
std::vector<std::string> ChannelCells(const TChannelRow& row) {
  const TChannel& c = row.Record;
  const auto audio = ListValues(c.AudioPids);
  std::vector<std::string> languages;
  // LanguageValues is sized to the audio PIDs. Empty codes show as "-", and no audio PIDs at all
  // gives a single "-".
  for (std::string& code : LanguageValues(c.AudioLanguages, audio.size()))
    languages.push_back(code.empty() ? "-" : code);
  return {row.Name,
          PositionLabel(c.Transponder.Satellite),
          std::to_string(c.Transponder.Frequency),
          PolarisationText(c.Transponder.Polarisation),
          std::to_string(c.Transponder.SymbolRate),
          std::to_string(c.ProgramNumber),
          JoinNumbers(ListValues(c.VideoPids)),
          JoinNumbers(audio),
          languages.empty() ? "-" : fmt::format("{}", fmt::join(languages, ",")),
          JoinNumbers(ListValues(c.TeletextPids)),
          JoinNumbers(ListValues(c.SubtitlePids)),
          IsScrambled(c) ? "yes" : "no"};
}

// There is one heading per cell of ChannelCells, in the same order, so adding a column means
// changing both.
const std::vector<std::string> kChannelHeader = {"NAME",  "POS",   "FREQ", "POL",      "SR",   "SID",
                                                 "VIDEO", "AUDIO", "LANG", "TELETEXT", "SUBS", "SCRAMBLED"};

}  // namespace

// Shared with the scan commands.
std::string ChannelsOutput(const std::vector<TChannelRow>& rows, bool json) {
  // JSON mode gives an array of ChannelJson objects with no trailing newline, so callers add one.
  // Table mode gives FormatTable output.
  if (json) {
    std::vector<std::string> items;
    for (const TChannelRow& row : rows) items.push_back(ChannelJson(row));
    return JsonArray(items);
  }
  std::vector<std::vector<std::string>> cells;
  for (const TChannelRow& row : rows) cells.push_back(ChannelCells(row));
  return FormatTable(kChannelHeader, cells);
}

// Logs in, sends the list command and waits up to cli.Timeout() for a kSatelliteList reply, whose
// payload is parsed into entries.
int ListSatellites(TCli& cli) {
  TClientSession& session = cli.LogIn();
  session.Send(kCommandSatelliteList);
  const std::vector<TSatelliteEntry> list = ParseSatelliteList(session.Expect({kSatelliteList}, cli.Timeout()).Payload);
  if (cli.Json()) {
    std::vector<std::string> items;
    for (const TSatelliteEntry& s : list)
      items.push_back(TJsonObject()
                          .Number("position", s.Position)
                          .Text("positionText", PositionLabel(s.Position))
                          .Text("name", s.Name)
                          .Str());
    fmt::print(cli.Out, "{}\n", JsonArray(items));
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows;
  // Each row shows the label next to the raw position number, the TENTHS column. That number is
  // the bare numeric form PositionArgument also accepts, such as 192.
  for (const TSatelliteEntry& s : list) rows.push_back({PositionLabel(s.Position), std::to_string(s.Position), s.Name});
  // The table text is printed as it is, while the JSON branch adds "\n" itself.
  fmt::print(cli.Out, "{}", FormatTable({"POSITION", "TENTHS", "NAME"}, rows));
  return kExitOk;
}

// The position is parsed before logging in, so a bad argument fails without contacting the server.
int ListTransponders(TCli& cli) {
  const uint16_t position = PositionArgument(cli.Positional[0]);
  TClientSession& session = cli.LogIn();
  // The request payload is the position encoded by Le16Bytes.
  const auto payload = Le16Bytes(position);
  session.Send(kCommandTransponderList, payload);
  const std::vector<TTransponder> list =
      ParseTransponderList(session.Expect({kTransponderList}, cli.Timeout()).Payload);
  if (cli.Json()) {
    std::vector<std::string> items;
    for (const TTransponder& t : list)
      items.push_back(TJsonObject()
                          .Number("position", t.Satellite)
                          .Number("frequency", t.Frequency)
                          .Text("polarisation", PolarisationText(t.Polarisation))
                          .Number("symbolRate", t.SymbolRate)
                          .Number("fec", t.Fec)
                          .Text("key", TransponderKey(t))
                          .Str());
    fmt::print(cli.Out, "{}\n", JsonArray(items));
    return kExitOk;
  }
  std::vector<std::vector<std::string>> rows;
  // The table leaves out the position and key that the JSON objects carry.
  for (const TTransponder& t : list)
    rows.push_back({std::to_string(t.Frequency), PolarisationText(t.Polarisation), std::to_string(t.SymbolRate),
                    std::to_string(t.Fec)});
  fmt::print(cli.Out, "{}", FormatTable({"FREQ", "POL", "SR", "FEC"}, rows));
  return kExitOk;
}

int ListChannels(TCli& cli) {
  // only stays empty without --satellite, and then every fetched channel is kept.
  std::optional<uint16_t> only;
  if (cli.Has("satellite")) only = PositionArgument(cli.Value("satellite"));
  // LogIn is called for its effect alone, before FetchChannels, and the session it returns is not
  // used here.
  cli.LogIn();
  std::vector<TChannelRow> rows = cli.FetchChannels();
  // Filtering happens on the client after the full list is fetched, by exact match of the
  // satellite position.
  if (only) std::erase_if(rows, [&](const TChannelRow& row) { return row.Record.Transponder.Satellite != *only; });
  // A newline is added only after JSON, because table output is printed as it is.
  fmt::print(cli.Out, "{}{}", ChannelsOutput(rows, cli.Json()), cli.Json() ? "\n" : "");
  return kExitOk;
}

// The reply text is split by SplitTextList and each name is converted from ANSI to UTF-8 before
// either output form.
int ListUsers(TCli& cli) {
  TClientSession& session = cli.LogIn();
  session.Send(kCommandUserList);
  const std::vector<std::string> users = SplitTextList(session.Expect({kUserList}, cli.Timeout()).Text());
  std::vector<std::string> names;
  for (const std::string& user : users) names.push_back(platform::AnsiToUtf8(user));
  if (cli.Json()) {
    fmt::print(cli.Out, "{}\n", JsonStrings(names));
  } else {
    // Text mode passes each name through TerminalText and prints one per line.
    for (const std::string& name : names) fmt::print(cli.Out, "{}\n", TerminalText(name));
  }
  return kExitOk;
}

int ShowUptime(TCli& cli) {
  TClientSession& session = cli.LogIn();
  session.Send(kCommandUptime);
  // The reply is converted once. JSON mode carries both the whole text and its lines as split by
  // SplitTextList.
  const std::string text = platform::AnsiToUtf8(session.Expect({kUptime}, cli.Timeout()).Text());
  if (cli.Json()) {
    fmt::print(cli.Out, "{}\n", TJsonObject().Text("text", text).Raw("lines", JsonStrings(SplitTextList(text))).Str());
  } else {
    fmt::print(cli.Out, "{}\n", TerminalText(text));
  }
  return kExitOk;
}

int ShowSatellitesText(TCli& cli) {
  TClientSession& session = cli.LogIn();
  session.Send(kCommandGetSatellitesText);
  const TMessage reply = session.Expect({kSatellitesText}, cli.Timeout());
  // An empty payload only adds a note. WriteOutput is still called, with the empty text.
  if (reply.Payload.empty()) cli.Note("The card has no satellite settings.");
  WriteOutput(cli, cli.Value("output"), reply.Text());
  return kExitOk;
}

int ReplaceSatellites(TCli& cli) {
  // "-" reads all of standard input. Any other value is read as a file in binary mode, so the
  // bytes reach SendText unchanged.
  const std::string path = cli.Positional[0];
  std::string text;
  if (path == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened is reported with strerror(errno) as a usage error, before any
    // login.
    if (!in) throw EClientError(kExitUsage, "cannot read " + path + ": " + std::strerror(errno));
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  TClientSession& session = cli.LogIn();
  session.SendText(kCommandSetSatellitesText, text);
  std::string reloaded;
  // The handler is installed before Sync, which is when status lines are handled. A later matching
  // line overwrites an earlier one, so the last confirmation wins.
  session.OnStatus = [&](const std::string& line) {
    if (line.find(" satellite(s) reloaded.") != std::string::npos) reloaded = line;
  };
  session.Sync(cli.Timeout());
  // No matching status line during Sync counts as failure and exits with kExitFailed.
  if (reloaded.empty()) throw EClientError(kExitFailed, "the server did not confirm the new satellite settings");
  // Everything up to and including the first "] " is cut, so "[12:00:01] 3 satellite(s) reloaded."
  // prints "3 satellite(s) reloaded.". A line without "] " prints whole.
  const std::size_t bracket = reloaded.find("] ");
  fmt::print(cli.Out, "{}\n", TerminalText(bracket == std::string::npos ? reloaded : reloaded.substr(bracket + 2)));
  return kExitOk;
}

int ShowProgramInfo(TCli& cli) {
  const std::string& text = cli.Positional[0];
  char* end = nullptr;
  // Base-10 parse. The text must be non-empty, have no trailing characters and lie in 0..255 so
  // that it fits the one-byte payload. "7x" fails because end points at 'x', and "-1" fails the
  // range check.
  const long index = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || index < 0 || index > 255)
    throw EClientError(kExitUsage, "INDEX is a programme index from 0 to 255");
  TClientSession& session = cli.LogIn();
  const uint8_t payload[1] = {static_cast<uint8_t>(index)};
  session.Send(kCommandProgramInformation, payload);
  fmt::print(cli.Out, "{}\n",
             TerminalText(platform::AnsiToUtf8(session.Expect({kProgramInformation}, cli.Timeout()).Text())));
  return kExitOk;
}

int FetchXmltv(TCli& cli) {
  TClientSession& session = cli.LogIn();
  session.Send(kCommandXmltv);
  // The first kXmltvFile message among those Sync returns is written, and any later ones are
  // ignored.
  for (const TMessage& message : session.Sync(cli.Timeout())) {
    if (message.Kind == kXmltvFile) {
      WriteOutput(cli, cli.Value("output"), message.Text());
      return kExitOk;
    }
  }
  // Reached only when Sync returned no kXmltvFile message.
  throw EClientError(kExitFailed, "the server has no xmltv file");
}

int ShowSignal(TCli& cli) {
  // Zero is allowed to lift the time limit in the loop below. Any other value must lie between 1
  // and a year of seconds.
  const long seconds = cli.Number("duration", 0, 1, 86400 * 365);
  TClientSession& session = cli.LogIn();
  // Runs for each signal message Next delivers. A payload ParseSignalReport rejects is dropped
  // without a word.
  session.OnSignal = [&](const std::vector<uint8_t>& payload) {
    const std::optional<TSignalReport> report = ParseSignalReport(payload);
    if (!report) return;
    if (cli.Json()) {
      const TSignalStatus& s = report->Status;
      fmt::print(cli.Out, "{}\n",
                 TJsonObject()
                     .Bool("locked", s.Locked != 0)
                     .Bool("carrier", s.Carrier != 0)
                     .Bool("viterbi", s.Viterbi != 0)
                     .Bool("sync", s.Sync != 0)
                     .Number("quality", s.Quality)
                     .Number("strength", s.Strength)
                     .Number("snr", s.Snr)
                     .Number("position", report->Transponder.Satellite)
                     .Number("frequency", report->Transponder.Frequency)
                     .Text("polarisation", PolarisationText(report->Transponder.Polarisation))
                     .Number("symbolRate", report->Transponder.SymbolRate)
                     .Str());
    } else {
      fmt::print(cli.Out, "{}\n", SignalText(*report));
    }
    // Flushing after each report makes reports appear at once even when output is piped.
    std::fflush(cli.Out);
  };
  // stopAt is computed even when seconds is 0, where the loop ignores it.
  const auto stopAt = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Stops at the first interrupt or after the duration. Each wait in Next is bounded at 200 ms,
  // and an interrupt still ends with kExitOk.
  while (platform::InterruptCount() == 0 && (seconds == 0 || std::chrono::steady_clock::now() < stopAt))
    session.Next(milliseconds(200));
  return kExitOk;
}

}  // namespace quelm::client
