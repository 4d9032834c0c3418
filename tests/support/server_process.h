#pragma once

// A server program running as a child process on a free port of 127.0.0.1,
// asked to stop (then killed) when the object goes.

#include <cstdint>
#include <memory>
#include <string>

#include "support/child_process.h"

namespace quelm::test {

class TServerProcess {
 public:
  // `options` is the server's option list without the port, which is added.
  TServerProcess(const std::string& binary, const std::string& options);
  ~TServerProcess();
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  // False when the server did not accept connections within 10 seconds.
  bool Started() const { return started_; }
  uint16_t Port() const { return port_; }
  // Waits for the process to end; its exit status, -1 when it was killed.
  int Wait();
  // What it wrote (standard error included); whole once it ended.
  const std::string& Output() const { return process_->Output(); }

 private:
  std::unique_ptr<TChildProcess> process_;
  uint16_t port_ = 0;
  bool started_ = false;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
uint16_t FreePort();

}  // namespace quelm::test
