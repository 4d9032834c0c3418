#include "support/child_process.h"

#include "support/process_spawn.h"

namespace quelm::test {
namespace {

// Reads until the end of the pipe, or, where pipes are polled, until
// nothing is left once the child has ended.
void ReadAll(intptr_t pipe, std::string& into, const std::atomic<bool>& ended) {
  char buffer[4096];
  for (;;) {
    // Looked at before the read: after an end seen here, that read finds
    // everything the child wrote.
    const bool over = ended;
    const std::size_t n = spawn::ReadPipe(pipe, buffer, sizeof buffer);
    if (n == 0) break;
    if (n == spawn::kNothingYet) {
      if (over) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    into.append(buffer, n);
  }
  spawn::ClosePipe(pipe);
}

}  // namespace

TChildProcess::TChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                             const TChildOptions& options) {
  const spawn::TSpawned spawned = spawn::Spawn(program, arguments, options);
  process_ = spawned.Process;
  if (spawned.Output != kNone)
    outputReader_ = std::thread(ReadAll, spawned.Output, std::ref(output_), std::cref(ended_));
  if (spawned.Error != kNone) errorReader_ = std::thread(ReadAll, spawned.Error, std::ref(error_), std::cref(ended_));
}

TChildProcess::~TChildProcess() {
  if (Started() && !status_) Kill();
  Collect();
}

void TChildProcess::Interrupt() {
  if (Started() && !status_) spawn::Interrupt(process_);
}

void TChildProcess::Stop() {
  if (Started() && !status_) spawn::Stop(process_);
}

std::optional<int> TChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (!Started()) return -1;
  if (!status_) status_ = spawn::WaitFor(process_, timeout);
  if (status_) Collect();
  return status_;
}

int TChildProcess::Kill() {
  if (!Started()) return -1;
  if (!status_) {
    spawn::Kill(process_);
    status_ = spawn::WaitFor(process_, std::chrono::hours(1));
  }
  Collect();
  return status_.value_or(-1);
}

void TChildProcess::Collect() {
  if (status_) ended_ = true;
  if (outputReader_.joinable()) outputReader_.join();
  if (errorReader_.joinable()) errorReader_.join();
}

std::string RunProgram(const std::string& program, const std::vector<std::string>& arguments, int& status,
                       const TChildOptions& options, std::chrono::milliseconds limit) {
  TChildOptions merged = options;
  merged.MergeError = true;
  TChildProcess child(program, arguments, merged);
  if (!child.Started()) {
    status = -1;
    return "cannot start " + program;
  }
  const auto ended = child.Wait(limit);
  status = ended ? *ended : child.Kill();
  return child.Output();
}

}  // namespace quelm::test
