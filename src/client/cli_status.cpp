// The status command: the server's status endpoint over HTTP, which needs
// no login and leaves the lock to whoever holds it.

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <ctime>

#include "client/cli.h"
#include "client/json_reader.h"
#include "client/protocol_client.h"
#include "client/socket_wait.h"
#include "platform/socket_api.h"

namespace quelm::client {
namespace {

// More than any status document; a peer that sends more is not the server.
constexpr std::size_t kMaxResponseBytes = 4 * 1024 * 1024;

// The body of GET `path` on host:port; throws EClientError.
std::string HttpGet(const std::string& host, uint16_t port, const std::string& path, milliseconds timeout) {
  // Opens a TProtocolClient connection and sends a plain HTTP/1.1 GET with "Connection: close",
  // then reads until the peer closes.
  TProtocolClient connection;
  if (std::string error = connection.Connect(host, port, timeout); !error.empty())
    throw EClientError(kExitNoServer, fmt::format("cannot connect to {}:{}: {}", host, port, error));
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\nAccept: application/json\r\n\r\n", path, host, port);
  if (!connection.SendRaw(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()), timeout))
    throw EClientError(kExitProtocol, "the status endpoint closed the connection");
  // One deadline covers the whole read, not each chunk.
  const auto deadline = Clock::now() + timeout;
  std::string response;
  uint8_t buffer[16384];
  for (;;) {
    if (!PollFor(connection.Socket(), POLLIN, deadline))
      throw EClientError(kExitTimeout, "no reply from the status endpoint in time");
    const auto n = platform::ReceiveSome(connection.Socket(), buffer, sizeof buffer);
    // Would-block and interrupted receives are retried. Zero, a close, or any other error ends
    // reading and keeps what has arrived.
    if (n < 0 &&
        (platform::WouldBlock(platform::LastSocketError()) || platform::IsInterrupted(platform::LastSocketError())))
      continue;
    if (n <= 0) break;
    response.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    // The size is checked after appending, so the reply may pass the limit by up to one buffer
    // before it is rejected.
    if (response.size() > kMaxResponseBytes) throw EClientError(kExitProtocol, "the status reply is too long");
  }
  const auto headEnd = response.find("\r\n\r\n");
  if (!response.starts_with("HTTP/1.") || headEnd == std::string::npos)
    throw EClientError(kExitProtocol, "the reply is not HTTP (is --http-port the server's httpport?)");
  const std::string statusLine = response.substr(0, response.find("\r\n"));
  // The code sits at characters 9 to 11, as in "HTTP/1.1 200 OK". Any other code is reported from
  // character 9 on, such as "404 Not Found".
  if (statusLine.size() < 12 || statusLine.compare(9, 3, "200") != 0)
    throw EClientError(
        kExitFailed, "the status endpoint answered: " + statusLine.substr(std::min<std::size_t>(9, statusLine.size())));
  // The body is everything after the blank line. Neither chunked encoding nor Content-Length is
  // interpreted.
  return response.substr(headEnd + 4);
}

// Turns a JSON value into display text. A missing value, null, an array or an object gives "", and
// a Bool gives "yes" or "no".
std::string TextOf(const TJson* value) {
  if (value == nullptr || value->Kind == TJson::TKind::Null) return "";
  if (value->Kind == TJson::TKind::String) return value->String;
  if (value->Kind == TJson::TKind::Bool) return value->Bool ? "yes" : "no";
  if (value->Kind == TJson::TKind::Number) return fmt::format("{}", value->Number);
  return "";
}

// A missing or non-number value gives 0.
double NumberOf(const TJson* value) {
  return value != nullptr && value->Kind == TJson::TKind::Number ? value->Number : 0;
}

// Fractional seconds are dropped and the local time zone applies. tm_year and tm_mon are offsets
// from 1900 and from 0.
std::string LocalTime(double unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

int ShowStatus(TCli& cli) {
  // A value of 0 is the one the check below rejects, with a hint about the server's httpport
  // option.
  const long port = cli.Number("http-port", 0, 1, 65535);
  if (port == 0)
    throw EClientError(kExitUsage, "status needs --http-port, the port the server's option httpport names");
  const std::string body =
      HttpGet(cli.Value("host", "127.0.0.1"), static_cast<uint16_t>(port), "/status.json", cli.Timeout());
  const std::optional<TJson> status = ParseJson(body);
  if (!status || status->Kind != TJson::TKind::Object)
    throw EClientError(kExitProtocol, "the status endpoint sent no JSON object");
  if (cli.Json()) {
    // JSON mode prints the body unchanged, once it has been checked to parse as an object.
    fmt::print(cli.Out, "{}", body);
    return kExitOk;
  }
  auto line = [&](const char* name, const std::string& value) { fmt::print(cli.Out, "{:<15}{}\n", name, value); };
  line("Program:", TextOf(status->Find("program")));
  line("Build:", TextOf(status->Find("build")));
  // The seconds are split into days and a clock, so 90061 gives "1 days, 01:01:01".
  const auto uptime = static_cast<long long>(NumberOf(status->Find("uptime_seconds")));
  line("Uptime:",
       fmt::format("{} days, {:02d}:{:02d}:{:02d}", uptime / 86400, uptime / 3600 % 24, uptime / 60 % 60, uptime % 60));
  if (const TJson* card = status->Find("card")) {
    // kind and id are joined with no separator between them.
    line("Card:", fmt::format("{}{}", TextOf(card->Find("kind")), TextOf(card->Find("id"))));
  }
  const TJson* transponder = status->Find("transponder");
  if (transponder != nullptr && transponder->Kind == TJson::TKind::Object) {
    line("Transponder:",
         fmt::format("{} {} MHz {} {} kS/s", TextOf(transponder->Find("satellite")),
                     TextOf(transponder->Find("frequency_mhz")), TextOf(transponder->Find("polarisation")),
                     TextOf(transponder->Find("symbol_rate_ksps"))));
  } else {
    line("Transponder:", "none");
  }
  const TJson* signal = status->Find("signal");
  if (signal != nullptr && signal->Kind == TJson::TKind::Object) {
    const TJson* locked = signal->Find("locked");
    // The signal counts as locked only when "locked" is present and its Bool is true, and the
    // value's Kind is not checked.
    line("Signal:", fmt::format("{}, strength {} %, quality {} %, SNR {:.1f} dB",
                                locked != nullptr && locked->Bool ? "locked" : "NOT LOCKED",
                                TextOf(signal->Find("strength_percent")), TextOf(signal->Find("quality_percent")),
                                NumberOf(signal->Find("snr_db"))));
  }
  const TJson* holder = status->Find("holder");
  if (holder != nullptr && holder->Kind == TJson::TKind::Object) {
    line("Held by:", fmt::format("{}@{} since {}", TextOf(holder->Find("user")), TextOf(holder->Find("address")),
                                 LocalTime(NumberOf(holder->Find("since")))));
  } else {
    line("Held by:", "nobody (free)");
  }
  // A streaming object with no "pids" list, or an empty one, shows "nothing".
  if (const TJson* streaming = status->Find("streaming")) {
    std::string pids;
    if (const TJson* list = streaming->Find("pids")) {
      // PIDs are joined with commas in list order.
      for (const TJson& pid : list->Items) pids += (pids.empty() ? "" : ",") + TextOf(&pid);
    }
    const std::string channel = TextOf(streaming->Find("channel"));
    line("Streaming:", pids.empty() ? "nothing" : fmt::format("{} (PIDs {})", channel.empty() ? "-" : channel, pids));
  }
  line("Sent:", fmt::format("{:.1f} datagrams/s, {:.0f} bytes/s", NumberOf(status->Find("datagrams_per_second")),
                            NumberOf(status->Find("bytes_per_second"))));
  line("Failed logins:", fmt::format("{} in the last hour", TextOf(status->Find("failed_logins_last_hour"))));
  return kExitOk;
}

}  // namespace quelm::client
