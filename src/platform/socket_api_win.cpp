#include "platform/socket_api.h"

#include <windows.h>

namespace quelm::platform {
namespace {

// Winsock wants one start per process before the first socket.
struct TWinsock {
  TWinsock() {
    WSADATA data;
    ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~TWinsock() {
    if (ok) ::WSACleanup();
  }
  bool ok = false;
};

void EnsureWinsock() { static TWinsock winsock; }

}  // namespace

int OpenSocket(int type, bool nonBlocking) {
  EnsureWinsock();
  const int protocol = type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
  SOCKET socket = ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return -1;
  if (nonBlocking) {
    u_long on = 1;
    if (::ioctlsocket(socket, FIONBIO, &on) != 0) {
      ::closesocket(socket);
      return -1;
    }
  }
  return static_cast<int>(socket);
}

void CloseSocket(int socket) { ::closesocket(static_cast<SOCKET>(socket)); }

void ShutdownSocket(int socket) { ::shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

// Winsock's shutdown() leaves a blocked accept() waiting: a connection of
// our own ends it, and the accepting thread sees that it is stopping.
void WakeAccept(int, uint16_t port) {
  const int socket = OpenSocket(SOCK_STREAM, false);
  if (socket < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(static_cast<SOCKET>(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  CloseSocket(socket);
}

int PollSockets(pollfd* entries, unsigned count, int timeoutMs) { return ::WSAPoll(entries, count, timeoutMs); }

int LastSocketError() { return ::WSAGetLastError(); }

bool IsInterrupted(int error) { return error == WSAEINTR; }

bool WouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }

std::string SocketErrorText(int error) {
  char text[512] = {};
  const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
  std::string message(text, length);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) message.pop_back();
  return message.empty() ? "socket error " + std::to_string(error) : message;
}

}  // namespace quelm::platform
