#pragma once

// A program run as a child process of the test: nothing on its standard
// input, its standard output and error collected, no terminal or console to
// prompt on, and the test's environment with a few names changed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quelm::test {

struct TChildOptions {
  // Standard error joins standard output, as 2>&1 would.
  bool MergeError = false;
  // Set in the child's environment, on top of the test's own.
  std::map<std::string, std::string> Environment;
  // Left out of the child's environment.
  std::vector<std::string> Unset;
  // Where the child starts; empty for the test's own current folder.
  std::string WorkingFolder;
};

// Windows has no way to send Ctrl-C to a process without a console, and
// consoles do not work under Wine without a display: Interrupt() does
// nothing there.
#ifdef _WIN32
constexpr bool kChildrenCanBeInterrupted = false;
#else
constexpr bool kChildrenCanBeInterrupted = true;
#endif

class TChildProcess {
 public:
  // `program` is a path, or a name looked up on the search path.
  TChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                const TChildOptions& options = {});
  // Ends a child that still runs.
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  bool Started() const { return process_ != kNone; }

  // Asks it to stop as Ctrl-C in its terminal would (see kChildrenCanBeInterrupted).
  void Interrupt();
  // Asks it to stop (SIGTERM); Windows has no such request and ends it.
  void Stop();
  // The exit status once it ended within `timeout` (-1 when a signal ended
  // it), nothing while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Ends it at once; its exit status as Wait gives it.
  int Kill();

  // What it wrote; whole once Wait gave a status.
  const std::string& Output() const { return output_; }
  const std::string& Error() const { return error_; }

  static constexpr intptr_t kNone = -1;

 private:
  void Collect();

  intptr_t process_ = kNone;  // pid, or the process handle on Windows
  std::optional<int> status_;
  std::atomic<bool> ended_{false};  // the child has ended: readers drain and stop
  std::string output_;
  std::string error_;
  std::thread outputReader_;
  std::thread errorReader_;
};

// Runs the program to its end, killing it after `limit`; returns what it
// wrote (standard error included) and sets `status` to its exit status (-1
// when it did not exit normally).
std::string RunProgram(const std::string& program, const std::vector<std::string>& arguments, int& status,
                       const TChildOptions& options = {}, std::chrono::milliseconds limit = std::chrono::minutes(2));

}  // namespace quelm::test
