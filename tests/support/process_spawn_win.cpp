#include "support/process_spawn.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace quelm::test::spawn {
namespace {

// One argument as the C runtime's command-line parser reads it back:
// quoted when it holds blanks or quotes, backslashes doubled before a quote.
void AppendQuoted(std::string& line, const std::string& argument) {
  if (!line.empty()) line += ' ';
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += argument;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, '\\');
  line += '"';
}

bool SameName(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
  });
}

// The test's environment with the options applied, as a block of
// NUL-ended entries ended by one more NUL. Names are caseless.
std::string EnvironmentBlock(const TChildOptions& options) {
  std::string block;
  char* strings = ::GetEnvironmentStringsA();
  for (const char* entry = strings; entry != nullptr && *entry != '\0'; entry += std::strlen(entry) + 1) {
    const std::string text = entry;
    // Entries such as "=C:=C:\\x" hold the current folder of each drive.
    const std::string name = text.substr(0, text.find('=', 1));
    const auto matches = [&](const std::string& other) { return SameName(name, other); };
    if (std::any_of(options.Unset.begin(), options.Unset.end(), matches)) continue;
    if (std::any_of(options.Environment.begin(), options.Environment.end(),
                    [&](const auto& entry) { return matches(entry.first); }))
      continue;
    block.append(text).push_back('\0');
  }
  if (strings != nullptr) ::FreeEnvironmentStringsA(strings);
  for (const auto& [name, value] : options.Environment) block.append(name + "=" + value).push_back('\0');
  block.push_back('\0');
  return block;
}

// A pipe whose write end the child inherits.
bool ChildPipe(HANDLE& read, HANDLE& write) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (!::CreatePipe(&read, &write, &inherit, 0)) return false;
  ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  return true;
}

void CloseAll(std::initializer_list<HANDLE> handles) {
  for (HANDLE handle : handles)
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
}

intptr_t Handle(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }
HANDLE Handle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Inheritable handles go to every child made while they are open: one child
// is made at a time, so that none holds another's pipe open.
std::mutex spawning;

}  // namespace

TSpawned Spawn(const std::string& program, const std::vector<std::string>& arguments, const TChildOptions& options) {
  std::string commandLine;
  AppendQuoted(commandLine, program);
  for (const std::string& argument : arguments) AppendQuoted(commandLine, argument);
  std::string environment = EnvironmentBlock(options);

  std::lock_guard lock(spawning);
  HANDLE outputRead = nullptr, outputWrite = nullptr, errorRead = nullptr, errorWrite = nullptr;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nothing =
      ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (!ChildPipe(outputRead, outputWrite) || (!options.MergeError && !ChildPipe(errorRead, errorWrite))) {
    CloseAll({nothing, outputRead, outputWrite, errorRead, errorWrite});
    return {};
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nothing;
  startup.hStdOutput = outputWrite;
  startup.hStdError = options.MergeError ? outputWrite : errorWrite;
  PROCESS_INFORMATION process{};
  // Detached: no console, so secrets never come from a prompt.
  const bool made =
      ::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                       environment.data(), options.WorkingFolder.empty() ? nullptr : options.WorkingFolder.c_str(),
                       &startup, &process) != 0;
  CloseAll({nothing, outputWrite, errorWrite});
  if (!made) {
    CloseAll({outputRead, errorRead});
    return {};
  }
  ::CloseHandle(process.hThread);
  return {Handle(process.hProcess), Handle(outputRead), options.MergeError ? TChildProcess::kNone : Handle(errorRead)};
}

// Polled, never blocking: a process Wine starts on the child's behalf (the
// desktop process of its first window) may keep the write end open after
// the child ended, so the end of the pipe may never come.
std::size_t ReadPipe(intptr_t pipe, char* buffer, std::size_t size) {
  DWORD available = 0;
  if (!::PeekNamedPipe(Handle(pipe), nullptr, 0, nullptr, &available, nullptr)) return 0;
  if (available == 0) return kNothingYet;
  DWORD got = 0;
  if (!::ReadFile(Handle(pipe), buffer, static_cast<DWORD>(std::min<std::size_t>(size, available)), &got, nullptr))
    return 0;
  return got;
}

void ClosePipe(intptr_t pipe) { ::CloseHandle(Handle(pipe)); }

std::optional<int> WaitFor(intptr_t process, std::chrono::milliseconds timeout) {
  const DWORD limit = static_cast<DWORD>(std::min<long long>(timeout.count(), INFINITE - 1));
  if (::WaitForSingleObject(Handle(process), limit) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  const bool known = ::GetExitCodeProcess(Handle(process), &code) != 0;
  ::CloseHandle(Handle(process));
  return known ? static_cast<int>(code) : -1;
}

void Interrupt(intptr_t) {}

void Stop(intptr_t process) { Kill(process); }

// The exit code of a process the test ended, as a signal's -1 elsewhere.
void Kill(intptr_t process) { ::TerminateProcess(Handle(process), static_cast<UINT>(-1)); }

}  // namespace quelm::test::spawn
