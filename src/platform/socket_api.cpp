#include "platform/socket_api.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quelm::platform {

int OpenSocket(int type, bool nonBlocking) {
  return ::socket(AF_INET, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

void CloseSocket(int socket) { ::close(socket); }

void ShutdownSocket(int socket) { ::shutdown(socket, SHUT_RDWR); }

void WakeAccept(int listener, uint16_t) { ::shutdown(listener, SHUT_RDWR); }

int PollSockets(pollfd* entries, unsigned count, int timeoutMs) { return ::poll(entries, count, timeoutMs); }

int LastSocketError() { return errno; }

bool IsInterrupted(int error) { return error == EINTR; }

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS; }

std::string SocketErrorText(int error) { return std::strerror(error); }

}  // namespace quelm::platform
