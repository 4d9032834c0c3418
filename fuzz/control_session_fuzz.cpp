// Feeds arbitrary byte streams to a control connection, from the greeting
// through the login to commands, against a server with the null card and a
// file store on a temporary folder.
//
// Input: a flags byte (0x01: the peer is remote, so only a password login
// works), then what the client sends. When the bytes run out the connection
// waits for the commands it queued to run, then ends as a closed one does.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "platform/files.h"
#include "platform/tcp_server.h"
#include "server/controlcontext.h"
#include "server/data.h"
#include "server/executor.h"
#include "server/scanning.h"
#include "store/dbutils.h"
#include "store/file_db.h"

namespace {

using namespace quelm;

class TFuzzConnection final : public platform::TTcpConnection {
 public:
  TFuzzConnection(std::span<const uint8_t> input, bool remote, TExecutionThread* executor)
      : input_(input), remote_(remote), executor_(executor) {}

  bool ReadExact(std::span<uint8_t> buffer) override {
    if (closed_ || input_.size() < buffer.size()) {
      // What was queued runs while this client still holds the server.
      if (!closed_ && executor_ != nullptr) executor_->WaitUntilIdle();
      closed_ = true;
      return false;
    }
    std::memcpy(buffer.data(), input_.data(), buffer.size());
    input_ = input_.subspan(buffer.size());
    return true;
  }

  void WriteAll(std::span<const std::span<const uint8_t>> buffers) override {
    for (const auto& b : buffers) {
      // Touches every byte, so a message built from freed or short memory shows.
      for (uint8_t byte : b) checksum_ += byte;
    }
    if (closed_) throw std::runtime_error("Connection closed");
  }

  void SetReadDeadline(std::chrono::steady_clock::time_point) override {}
  std::string PeerAddress() const override { return remote_ ? "10.0.0.1" : "127.0.0.1"; }
  void Close() override { closed_ = true; }

 private:
  std::span<const uint8_t> input_;
  bool remote_;
  TExecutionThread* executor_;
  std::atomic<bool> closed_{false};
  unsigned checksum_ = 0;
};

std::string BaseFolder() {
  static const std::string base = [] {
    char pattern[] = "/tmp/quelm-session-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return std::string(made) + "/";
  }();
  return base;
}

// The store's files as a fresh server finds them; rewritten now and then so
// that users and channels added by inputs do not pile up.
void WriteStore() {
  const std::string base = BaseFolder();
  std::filesystem::create_directories(base + "DB/Users");
  std::filesystem::create_directories(base + "Transponders");
  platform::WriteFileAtomic(base + "DB/satellites.cfg", "[Null00000000]\r\n;!192,kl\r\n130 11700 V 9750 v t\r\n");
  platform::WriteFileAtomic(base + "DB/channels.cfg",
                            "192:11954:H:27500:0:101:4096:256:256:257:0:0:deu::0:0:One\r\n"
                            "130:11000:V:27500:0:1:100:101:102:103:0:0:deu::0:0:Two\r\n");
  platform::WriteFileAtomic(base + "DB/protection.cfg", "192,11954,H,27500,101,4096,256,256,257=1234\r\n");
  // User "fuzz", password "fuzz".
  platform::WriteFileAtomic(base + "DB/simple_auth.cfg", "[fuzz]\r\n0492e0df40077c04b1943dc1aadb32c659080fac=2\r\n");
  platform::WriteFileAtomic(base + "Transponders/0192.ini", "[SATTYPE]\r\n2=Astra\r\n[DVB]\r\n1=11954,H,27500,34\r\n");
}

TControllerModule& Controller() {
  static TControllerModule* controller = [] {
    WriteStore();
    SetProcessSettings(TOptionList({"force-null", "port=0"}), BaseFolder(), std::make_unique<TFileDB>(BaseFolder()));
    SetBanner("Fuzz");
    // Scans and rescans would wait for seconds of stream each.
    SetScanTiming({std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(1)});
    auto* made = new TControllerModule();
    // Guessing is what the fuzzer does all day; no input should wait for it.
    made->LoginThrottle().SetPolicy({.FreeFailures = 1 << 30});
    made->PinThrottle().SetPolicy({.FreeFailures = 1 << 30});
    return made;
  }();
  return *controller;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static unsigned runs = 0;
  TControllerModule& controller = Controller();
  if (++runs % 256 == 0) WriteStore();
  if (size == 0) return 0;
  auto connection =
      std::make_shared<TFuzzConnection>(std::span(data + 1, size - 1), (data[0] & 0x01) != 0, controller.Executor());
  TControlSession(controller, connection).Run();
  // Commands of a session that ended early must not run under the next one.
  controller.Executor()->WaitUntilIdle();
  return 0;
}
