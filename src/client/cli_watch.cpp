// Switching to a channel, relaying its stream, and its EPG.

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "client/cli.h"
#include "client/epg.h"
#include "client/output.h"
#include "client/udp_receiver.h"
#include "platform/ansi_text.h"
#include "platform/socket_api.h"
#include "platform/terminal.h"
#include "protocol/byte_order.h"
#include "store/hashutils.h"

namespace quelm::client {
namespace {

using Clock = std::chrono::steady_clock;

// Tuning a real card may take several attempts with lock waits.
constexpr milliseconds kSwitchTimeout{60000};

// Scans every message of one sync. The protected and refused flags are only ever set, never
// cleared, so a caller that passes the same flags twice keeps earlier findings. A channel record
// counts only when its payload is exactly TChannel::WireSize bytes. If several come, the last one
// wins, and none gives an empty result.
std::optional<TChannel> RecordOf(const std::vector<TMessage>& messages, bool& protectedChannel, bool& unlockRefused) {
  std::optional<TChannel> record;
  for (const TMessage& message : messages) {
    if (message.Kind == kChannelProtected) protectedChannel = true;
    if (message.Kind == kUnlockRefused) unlockRefused = true;
    if (message.Kind == kChannelRecord && message.Payload.size() == TChannel::WireSize)
      record = TChannel::Read(std::span<const uint8_t, TChannel::WireSize>(message.Payload.data(), TChannel::WireSize));
  }
  return record;
}

// Accepts only a whole decimal number in int32 range: empty text, trailing characters such as
// "12a" and overflow all throw a usage error. errno is cleared first because strtoll sets it only
// on overflow and leaves any older value in place otherwise.
int32_t ParsePin(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || errno != 0 || value < INT32_MIN || value > INT32_MAX)
    throw EClientError(kExitUsage, "a PIN is a whole number");
  return static_cast<int32_t>(value);
}

// What --streams and --pid ask for, checked before anything is switched.
struct TStreamChoice {
  // Stream kinds in the order given, each already checked against the five known names; repeats
  // are kept here and merged away by ChosenPids.
  std::vector<std::string> Kinds;
  // PIDs from --pid, each checked to lie in 1 to 8191.
  std::vector<uint16_t> Extra;
};

// Without --streams, all four kinds except ca are asked for; if --pid is given, only the listed
// PIDs are. The split runs while start <= size, so the piece after the last comma is read too.
// Empty pieces are skipped, so "video,,audio," gives video and audio.
TStreamChoice ChooseStreams(const TCli& cli) {
  TStreamChoice choice;
  const std::string streams = cli.Value("streams", cli.Has("pid") ? "" : "video,audio,teletext,subtitles");
  for (std::size_t start = 0; start <= streams.size();) {
    const std::size_t comma = std::min(streams.find(',', start), streams.size());
    const std::string name = streams.substr(start, comma - start);
    start = comma + 1;
    if (name.empty()) continue;
    if (name != "video" && name != "audio" && name != "teletext" && name != "subtitles" && name != "ca")
      throw EClientError(kExitUsage, "--streams takes video, audio, teletext, subtitles and ca, not \"" + name + "\"");
    choice.Kinds.push_back(name);
  }
  for (const std::string& text : cli.Values("pid")) {
    char* end = nullptr;
    const long pid = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || pid < 1 || pid > 8191) throw EClientError(kExitUsage, "--pid takes 1 to 8191");
    choice.Extra.push_back(static_cast<uint16_t>(pid));
  }
  return choice;
}

// Collects PIDs kind by kind in the chosen order, then the --pid ones, keeping only the first
// place of each PID; "audio,video" lists the audio PIDs first. Any kind other than the four named
// ones reads CaPids, and after ChooseStreams that can only be ca.
std::vector<uint16_t> ChosenPids(const TStreamChoice& choice, const TChannel& channel) {
  std::vector<uint16_t> pids;
  auto add = [&](uint16_t pid) {
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  };
  for (const std::string& kind : choice.Kinds) {
    const TPidList& list = kind == "video"       ? channel.VideoPids
                           : kind == "audio"     ? channel.AudioPids
                           : kind == "teletext"  ? channel.TeletextPids
                           : kind == "subtitles" ? channel.SubtitlePids
                                                 : channel.CaPids;
    for (uint16_t pid : ListValues(list)) add(pid);
  }
  for (uint16_t pid : choice.Extra) add(pid);
  return pids;
}

// Writes one header line per event, then its short text, items and extended text, indented, with
// all server text passed through TerminalText. The flush makes the lines show at once when this
// runs from the EPG handler during streaming.
void PrintEvents(FILE* out, const std::vector<TEpgEvent>& events) {
  for (const TEpgEvent& e : events) {
    fmt::print(out, "{}  {:>5}  [{}] {}\n", LocalTimeText(e.Start), DurationText(e.Duration), e.ServiceId,
               e.Title.empty() ? "(no title)" : TerminalText(e.Title));
    if (!e.ShortText.empty()) fmt::print(out, "    {}\n", TerminalText(e.ShortText));
    for (const auto& [description, item] : e.Items)
      fmt::print(out, "    {}: {}\n", TerminalText(description), TerminalText(item));
    if (!e.Text.empty()) fmt::print(out, "    {}\n", TerminalText(e.Text));
  }
  std::fflush(out);
}

// start is in Unix seconds, and durationMinutes is the day fraction times 1440, rounded, so a
// duration of 0.0625 days gives 90.
std::string EventsJson(const std::vector<TEpgEvent>& events) {
  std::vector<std::string> items;
  for (const TEpgEvent& e : events) {
    std::vector<std::string> pairs;
    for (const auto& [description, item] : e.Items)
      pairs.push_back(TJsonObject().Text("description", description).Text("text", item).Str());
    items.push_back(TJsonObject()
                        .Number("serviceId", e.ServiceId)
                        .Number("start", static_cast<double>(UnixTime(e.Start)))
                        .Text("localStart", LocalTimeText(e.Start))
                        .Number("durationMinutes", static_cast<double>(std::llround(e.Duration * 1440.0)))
                        .Text("title", e.Title)
                        .Text("shortText", e.ShortText)
                        .Raw("items", JsonArray(pairs))
                        .Text("text", e.Text)
                        .Str());
  }
  return JsonArray(items);
}

}  // namespace

// Sends the switch, then waits at least kSwitchTimeout for the server's messages. During the wait,
// OnStatus is wrapped so the last status line is kept, converted with AnsiToUtf8, and still passed
// on to any earlier handler. A protected channel that sent no record is unlocked with a PIN and
// waited for once more. If there is still no record, the last status line becomes the error text.
TChannel SwitchTo(TCli& cli, const TChannelRow& channel) {
  TClientSession& session = cli.Session();
  session.SendText(kCommandSwitchChannel, channel.Key);
  bool protectedChannel = false, refused = false;
  std::string lastStatus;
  auto keepStatus = session.OnStatus;
  session.OnStatus = [&](const std::string& line) {
    lastStatus = platform::AnsiToUtf8(line);
    if (keepStatus) keepStatus(line);
  };
  std::optional<TChannel> record =
      RecordOf(session.Sync(std::max(cli.Timeout(), kSwitchTimeout)), protectedChannel, refused);
  if (!record && protectedChannel) {
    const int32_t pin = ParsePin(cli.Secret("pin", "PIN of " + channel.Name + ": "));
    // Proof of the PIN bound to this connection: the code never travels.
    const std::string digest = Sha1Hex(std::to_string(session.ConnectionKey()) + std::to_string(pin));
    // Layout: byte 0 is the digest length, bytes 1 to 40 the digest with zero fill, byte 41 the
    // key length, then the key; a key "abc" gives 45 bytes.
    std::vector<uint8_t> payload(41 + 1 + channel.Key.size(), 0);
    payload[0] = static_cast<uint8_t>(digest.size());
    std::memcpy(payload.data() + 1, digest.data(), digest.size());
    // The key length must fit the single length byte at offset 41.
    if (channel.Key.size() > 255) throw EClientError(kExitUsage, "channel key too long");
    payload[41] = static_cast<uint8_t>(channel.Key.size());
    std::memcpy(payload.data() + 42, channel.Key.data(), channel.Key.size());
    session.Send(kCommandUnlockChannel, payload);
    // The same flags are passed again, so protectedChannel stays set; only a refusal after the
    // unlock throws.
    record = RecordOf(session.Sync(std::max(cli.Timeout(), kSwitchTimeout)), protectedChannel, refused);
    if (refused) throw EClientError(kExitFailed, "wrong PIN for " + channel.Name);
  }
  // Puts back the earlier handler, which the lambda above chained to.
  session.OnStatus = keepStatus;
  if (!record) {
    // Drops a leading bracketed prefix from the status, so "[tuner] no lock" reports "no lock"; a
    // line without "] " is used whole.
    const std::size_t bracket = lastStatus.find("] ");
    throw EClientError(
        kExitFailed,
        "could not switch to " + channel.Name +
            (lastStatus.empty() ? std::string()
                                : ": " + (bracket == std::string::npos ? lastStatus : lastStatus.substr(bracket + 2))));
  }
  return *record;
}

// Checks the options and opens the UDP receiver and the output before switching, so a bad option
// or a busy port fails before the server tunes. After the switch each chosen PID is added. One
// loop then serves both the control connection and the stream until Ctrl-C, the --duration
// deadline, a refusal or a closed player.
int WatchCommand(TCli& cli) {
  // 0, the default, means no time limit in the loop below.
  const long seconds = cli.Number("duration", 0, 1, 86400 * 365);
  const TStreamChoice choice = ChooseStreams(cli);
  TClientSession& session = cli.LogIn();
  const TChannelRow channel = cli.FindChannel(cli.Positional[0]);

  // The server streams to port 12345 of the address we connect from; a
  // local server needs no listener on the other interfaces.
  const bool local = session.Host() == "127.0.0.1" || session.Host() == "localhost";
  TUdpReceiver receiver(kStreamPort, !local);
  if (!receiver.IsOpen())
    throw EClientError(kExitFailed, "cannot receive the stream on UDP port 12345: " + receiver.Error() +
                                        " (is another client running on this machine?)");

  const std::string path = cli.Value("output", "-");
  // A transport stream is binary, so standard output on a terminal is refused before anything
  // starts.
  if (path == "-" && platform::IsTerminal(fileno(cli.Out)))
    throw EClientError(kExitUsage,
                       "not writing a transport stream to a terminal: pipe it into a player "
                       "(| ffplay -) or use --output FILE");
  FILE* out = cli.Out;
  // Owns only a file opened here and closes it on every return and throw; cli.Out itself is never
  // closed.
  std::unique_ptr<FILE, int (*)(FILE*)> file(nullptr, std::fclose);
  if (path != "-") {
    file.reset(std::fopen(path.c_str(), "wb"));
    if (!file) throw EClientError(kExitFailed, "cannot write " + path + ": " + std::strerror(errno));
    out = file.get();
  }

  // The handlers are set before SwitchTo so they are in place for any signal or EPG message
  // handled while switching and watching. They capture cli by reference.
  if (cli.Has("signal")) {
    session.OnSignal = [&](const std::vector<uint8_t>& payload) {
      if (auto report = ParseSignalReport(payload)) cli.Note("signal: " + SignalText(*report));
    };
  }
  if (cli.Has("epg")) {
    session.OnEpg = [&](const std::vector<uint8_t>& payload) { PrintEvents(cli.Err, ParseEpg(payload)); };
  }
  const TChannel record = SwitchTo(cli, channel);
  const std::vector<uint16_t> pids = ChosenPids(choice, record);
  for (uint16_t pid : pids) {
    // Each PID goes to the server as two little-endian bytes.
    const auto payload = Le16Bytes(pid);
    session.Send(kCommandAddPid, payload);
  }
  cli.Note(fmt::format("Watching {} (PIDs {}); Ctrl-C stops.", channel.Name, fmt::join(pids, ",")));

  const auto stopAt = Clock::now() + std::chrono::seconds(seconds);
  std::array<uint8_t, 65536> datagram{};
  uint64_t written = 0;
  // Interrupts and the deadline are checked once per pass, and the 200 ms poll timeout bounds how
  // late either is noticed.
  while (platform::InterruptCount() == 0 && (seconds == 0 || Clock::now() < stopAt)) {
    pollfd fds[2] = {platform::PollEntry(session.Connection().Socket(), POLLIN),
                     platform::PollEntry(receiver.Socket(), POLLIN)};
    // A message already buffered in the connection is handled without polling, since its socket
    // may have nothing more to read.
    const int ready = session.Connection().HasMessage() ? 1 : platform::PollSockets(fds, 2, 200);
    // A poll broken by a signal is not an error; the loop condition then sees the interrupt count.
    if (ready < 0) {
      const int error = platform::LastSocketError();
      if (!platform::IsInterrupted(error)) throw EClientError(kExitFailed, "poll: " + platform::SocketErrorText(error));
    }
    if (session.Connection().HasMessage() || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // A bounded number per pass: a flood must not starve the stream or the stop.
      for (int i = 0; i < 64; ++i) {
        std::optional<TMessage> message = session.Next(milliseconds(0));
        if (!message) break;
        // A refusal from the server ends watching with NotAllowed; other messages are taken off
        // the connection and not looked at here.
        if (message->Kind == kRefused) throw NotAllowed();
      }
    }
    if ((fds[1].revents & POLLIN) == 0) continue;
    // Drains every datagram already queued without waiting, writing and flushing each one so a
    // player gets it at once.
    while (std::optional<std::size_t> got = receiver.ReceiveInto(datagram, milliseconds(0))) {
      if (std::fwrite(datagram.data(), 1, *got, out) != *got || std::fflush(out) != 0) {
        // The player went away: a normal end of watching.
        if (errno == EPIPE) return kExitOk;
        throw EClientError(kExitFailed, std::string("cannot write the stream: ") + std::strerror(errno));
      }
      // Counts only bytes fully written, for the closing note.
      written += *got;
    }
  }
  cli.Note(fmt::format("{} bytes written.", written));
  return kExitOk;
}

// Switches to the channel and gathers every EPG push for --wait seconds (15 by default), merging
// repeated events. Unless --all is given, only events whose service id equals the channel's
// program number are kept. The list is printed even when empty, and an empty list then still ends
// in an error.
int EpgCommand(TCli& cli) {
  const long seconds = cli.Number("wait", 15, 1, 3600);
  TClientSession& session = cli.LogIn();
  const TChannelRow channel = cli.FindChannel(cli.Positional[0]);
  std::vector<TEpgEvent> events;
  session.OnEpg = [&](const std::vector<uint8_t>& payload) { MergeEpg(events, ParseEpg(payload)); };
  const TChannel record = SwitchTo(cli, channel);
  // Next with a 200 ms wait gives the EPG handler its calls while letting Ctrl-C or the deadline
  // end the wait soon.
  const auto stopAt = Clock::now() + std::chrono::seconds(seconds);
  while (platform::InterruptCount() == 0 && Clock::now() < stopAt) session.Next(milliseconds(200));
  if (!cli.Has("all")) std::erase_if(events, [&](const TEpgEvent& e) { return e.ServiceId != record.ProgramNumber; });
  if (cli.Json()) {
    fmt::print(cli.Out, "{}\n", EventsJson(events));
  } else {
    PrintEvents(cli.Out, events);
  }
  if (events.empty()) throw EClientError(kExitFailed, "no EPG received for " + channel.Name);
  return kExitOk;
}

}  // namespace quelm::client
