#pragma once

// Sends what others only queued: the card thread must never wait for a
// client's socket, so its notifications are queued and this thread writes
// them, on its own time.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quelm {

class TQueueSender {
 public:
  // `flush` sends whatever waits; it runs on this object's thread only.
  explicit TQueueSender(std::function<void()> flush);
  ~TQueueSender();  // Stop()
  TQueueSender(const TQueueSender&) = delete;
  TQueueSender& operator=(const TQueueSender&) = delete;

  // Has `flush` run soon; wake-ups while it runs make it run once more.
  void Wake();
  void Stop();

 private:
  std::function<void()> flush_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quelm
