#pragma once

// The BSD socket calls with what differs between systems made common: the
// headers, making a non-blocking socket, closing, waiting and error codes.
// Sockets are plain ints here; Windows' handles fit.

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace quelm::platform {

// An IPv4 socket of `type` (SOCK_STREAM, SOCK_DGRAM), not inherited by child
// processes; non-blocking when asked. -1 on failure (see SocketErrorText).
int OpenSocket(int type, bool nonBlocking);
void CloseSocket(int socket);
// Ends both directions; wakes a thread blocked on the socket.
void ShutdownSocket(int socket);

// Flags for send(): a closed peer shows as an error, never as a signal.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// poll() over sockets.
inline pollfd PollEntry(int socket, short events) {
  pollfd entry{};
  entry.fd = static_cast<decltype(entry.fd)>(socket);
  entry.events = events;
  return entry;
}
int PollSockets(pollfd* entries, unsigned count, int timeoutMs);

// A non-blocking listening TCP socket on the IPv4 address `address` (host
// byte order; 0 for all addresses) that no other program can bind at the
// same time; -1 on failure (see LastSocketError).
int OpenListener(uint16_t port, uint32_t address = 0);
// The local port a socket is bound to; 0 when unknown.
uint16_t LocalPort(int socket);
// A connection waiting on `listener`, as a non-blocking socket not inherited
// by child processes; -1 when none is waiting or accepting failed.
int AcceptConnection(int listener);
// The peer's IPv4 address as text; empty when unknown.
std::string PeerAddressText(int socket);
void SetNoDelay(int socket);
// A peer that vanishes without a word (cable pulled, machine off) is noticed
// within about a minute.
void SetShortKeepAlive(int socket);

struct TSendPart {
  const uint8_t* Data;
  std::size_t Size;
};
// Sends as much of the parts, in order, as the socket takes now: the bytes
// sent, or -1 (see LastSocketError).
std::ptrdiff_t SendParts(int socket, const TSendPart* parts, std::size_t count);
// recv() on a non-blocking socket: bytes read, 0 at the end, -1 on error.
std::ptrdiff_t ReceiveSome(int socket, uint8_t* buffer, std::size_t size);

// How long one wait may last before a thread looks at its stop flag again:
// where ending a socket does not wake a thread polling it, waits are sliced.
#ifdef _WIN32
constexpr int kLongestPollMs = 200;
#else
constexpr int kLongestPollMs = -1;
#endif

// The error of the last failed socket call.
int LastSocketError();
bool IsInterrupted(int error);
// A non-blocking call that would have to wait (connect in progress included).
bool WouldBlock(int error);
// The peer gave up on a connection before it was accepted.
bool ConnectionAborted(int error);
std::string SocketErrorText(int error);

}  // namespace quelm::platform
