#include "platform/terminal.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace quelm::platform {
namespace {

std::atomic<int> interrupts{0};

BOOL WINAPI CountInterrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  interrupts.fetch_add(1);
  return TRUE;
}

}  // namespace

bool IsTerminal(int fd) { return ::_isatty(fd) != 0; }

void UseBinaryOutput() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

std::optional<std::string> ReadSecret(const std::string& prompt) {
  HANDLE input = ::CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return std::nullopt;
  HANDLE output = ::CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  DWORD saved = 0;
  const bool hasMode = ::GetConsoleMode(input, &saved) != 0;
  if (hasMode) ::SetConsoleMode(input, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
  DWORD written = 0;
  if (output != INVALID_HANDLE_VALUE)
    ::WriteFile(output, prompt.data(), static_cast<DWORD>(prompt.size()), &written, nullptr);
  std::string line;
  bool ended = false;
  for (;;) {
    char c = 0;
    DWORD got = 0;
    if (!::ReadFile(input, &c, 1, &got, nullptr) || got == 0 || interrupts.load() > 0) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    line.push_back(c);
  }
  if (hasMode) ::SetConsoleMode(input, saved);
  if (output != INVALID_HANDLE_VALUE) {
    ::WriteFile(output, "\r\n", 2, &written, nullptr);
    ::CloseHandle(output);
  }
  ::CloseHandle(input);
  if (!ended) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void CatchInterrupts() { ::SetConsoleCtrlHandler(CountInterrupt, TRUE); }

int InterruptCount() { return interrupts.load(); }

}  // namespace quelm::platform
