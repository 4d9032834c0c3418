#pragma once

// The system's side of TChildProcess.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quelm::test::spawn {

struct TSpawned {
  intptr_t Process = TChildProcess::kNone;
  intptr_t Output = TChildProcess::kNone;  // read ends of the child's pipes
  intptr_t Error = TChildProcess::kNone;   // kNone when merged into Output
};

TSpawned Spawn(const std::string& program, const std::vector<std::string>& arguments, const TChildOptions& options);
// What ReadPipe gives where pipes are polled and nothing is there yet.
constexpr std::size_t kNothingYet = static_cast<std::size_t>(-1);
// Bytes read; 0 at the end of the pipe or on an error; kNothingYet on
// Windows when a read would wait.
std::size_t ReadPipe(intptr_t pipe, char* buffer, std::size_t size);
void ClosePipe(intptr_t pipe);

// The exit status once the process ended within `timeout`, nothing while it
// runs; the process is released once a status was given.
std::optional<int> WaitFor(intptr_t process, std::chrono::milliseconds timeout);
void Interrupt(intptr_t process);
void Stop(intptr_t process);
void Kill(intptr_t process);

}  // namespace quelm::test::spawn
