#pragma once

// The BSD socket calls with what differs between systems made common: the
// headers, making a non-blocking socket, closing, waiting and error codes.
// Sockets are plain ints here; Windows' handles fit.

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

// Makes a thread blocked in accept() on this listening socket (bound to
// `port` on all addresses) return.
void WakeAccept(int listener, uint16_t port);

// poll() over sockets.
inline pollfd PollEntry(int socket, short events) {
  pollfd entry{};
  entry.fd = static_cast<decltype(entry.fd)>(socket);
  entry.events = events;
  return entry;
}
int PollSockets(pollfd* entries, unsigned count, int timeoutMs);

// The error of the last failed socket call.
int LastSocketError();
bool IsInterrupted(int error);
// A non-blocking call that would have to wait (connect in progress included).
bool WouldBlock(int error);
std::string SocketErrorText(int error);

}  // namespace quelm::platform
