#pragma once

// The read-only status endpoint: a small GET-only HTTP/1.1 responder on the
// server's TCP seam. "/" is a page for a person, "/status.json" the same
// facts for scripts, "/metrics" the Prometheus text format. Every answer is
// built from a copy of the status board; nothing here reaches the card, the
// lock or the store, and nothing changes anything.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/status_board.h"

namespace quelm {

namespace platform {
class TTcpServer;
class TTcpConnection;
}  // namespace platform

struct THttpLimits {
  std::size_t MaxConnections = 8;
  std::size_t MaxHeadBytes = 8 * 1024;
  // For the whole request head, and for each response write.
  std::chrono::milliseconds ReadTimeout{5000};
  std::chrono::milliseconds WriteTimeout{5000};
};

struct THttpResponse {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;  // besides the usual ones
};

// The answer to `method` on `target` (query left out); pure, for tests.
THttpResponse RespondToStatusRequest(std::string_view method, std::string_view target,
                                     const std::function<TStatusSnapshot()>& snapshot);
// The whole response as it goes on the wire; HEAD leaves the body out.
std::string HttpResponseText(const THttpResponse& response, bool withBody);

std::string StatusPage(const TStatusSnapshot& status);
std::string StatusJson(const TStatusSnapshot& status);
std::string StatusMetrics(const TStatusSnapshot& status);

// Text of the code page for HTML: every byte outside printable ASCII becomes
// a character reference (bytes above 127 are read as Latin-1, which browsers
// take for Windows-1252 from 0x80 to 0x9F), so the result is valid UTF-8.
std::string HtmlEscaped(std::string_view text);
// Text of the code page as a JSON string: characters outside printable
// ASCII as \uXXXX (the euro sign of Windows-1252 as \u20ac, not \u0080).
std::string JsonQuoted(std::string_view text);

// A dotted IPv4 address in host byte order; nothing when it is not one.
std::optional<uint32_t> ParseIpv4(std::string_view text);

class TStatusHttp {
 public:
  TStatusHttp(std::function<TStatusSnapshot()> snapshot, std::function<void(const std::string&)> log,
              THttpLimits limits = {});
  ~TStatusHttp();  // Stop()
  TStatusHttp(const TStatusHttp&) = delete;
  TStatusHttp& operator=(const TStatusHttp&) = delete;

  bool Listen(uint16_t port, uint32_t address);
  uint16_t Port() const;
  // Ends every connection and waits for their threads.
  void Stop();

 private:
  void Serve(const std::shared_ptr<platform::TTcpConnection>& connection);

  std::function<TStatusSnapshot()> snapshot_;
  THttpLimits limits_;
  std::unique_ptr<platform::TTcpServer> server_;
};

}  // namespace quelm
