#include "support/process_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace quelm::test::spawn {
namespace {

// The child's environment, made before fork: only async-signal-safe calls
// may follow it there.
std::vector<std::string> ChildEnvironment(const TChildOptions& options) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (options.Environment.contains(name)) continue;
    if (std::find(options.Unset.begin(), options.Unset.end(), name) != options.Unset.end()) continue;
    entries.push_back(text);
  }
  for (const auto& [name, value] : options.Environment) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

TSpawned Spawn(const std::string& program, const std::vector<std::string>& arguments, const TChildOptions& options) {
  std::vector<std::string> argumentTexts{program};
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environmentTexts = ChildEnvironment(options);
  std::vector<char*> argv = Pointers(argumentTexts);
  std::vector<char*> envp = Pointers(environmentTexts);

  int output[2], error[2] = {-1, -1};
  if (::pipe2(output, O_CLOEXEC) != 0) return {};
  if (!options.MergeError && ::pipe2(error, O_CLOEXEC) != 0) {
    ::close(output[0]);
    ::close(output[1]);
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int nothing = ::open("/dev/null", O_RDONLY);
    ::dup2(nothing, 0);
    ::dup2(output[1], 1);
    ::dup2(options.MergeError ? output[1] : error[1], 2);
    ::setsid();  // no controlling terminal: secrets never come from a prompt
    if (!options.WorkingFolder.empty() && ::chdir(options.WorkingFolder.c_str()) != 0) ::_exit(127);
    environ = envp.data();
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(output[1]);
  if (error[1] >= 0) ::close(error[1]);
  if (pid < 0) {
    ::close(output[0]);
    if (error[0] >= 0) ::close(error[0]);
    return {};
  }
  return {pid, output[0], options.MergeError ? TChildProcess::kNone : error[0]};
}

std::size_t ReadPipe(intptr_t pipe, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(pipe), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

void ClosePipe(intptr_t pipe) { ::close(static_cast<int>(pipe)); }

std::optional<int> WaitFor(intptr_t process, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(static_cast<pid_t>(process), &raw, WNOHANG);
    if (done < 0 && errno != EINTR) return -1;
    if (done > 0) return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Interrupt(intptr_t process) { ::kill(static_cast<pid_t>(process), SIGINT); }
void Stop(intptr_t process) { ::kill(static_cast<pid_t>(process), SIGTERM); }
void Kill(intptr_t process) { ::kill(static_cast<pid_t>(process), SIGKILL); }

}  // namespace quelm::test::spawn
