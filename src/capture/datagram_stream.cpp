#include "capture/datagram_stream.h"

#include <algorithm>

namespace quelm {

namespace {

std::size_t WholePackets(std::size_t bytes) { return std::max<std::size_t>(bytes / kPacketBytes, 1) * kPacketBytes; }

}  // namespace

TDatagramStream::TDatagramStream(std::unique_ptr<platform::IUdpSender> sender, std::size_t bytes)
    : sender_(sender ? std::move(sender) : std::make_unique<platform::TPosixUdpSender>(kUdpBufferSize)),
      buffer_(WholePackets(bytes)) {}

void TDatagramStream::SetFill(int fill) {
  // Copying assumes room for a whole packet after the fill.
  const bool valid = fill >= 0 && static_cast<std::size_t>(fill) % kPacketBytes == 0 &&
                     static_cast<std::size_t>(fill) < buffer_.size();
  fill_ = valid ? static_cast<std::size_t>(fill) : 0;
}

void TDatagramStream::Resize(std::size_t bytes) {
  buffer_.resize(WholePackets(bytes));
  if (fill_ >= buffer_.size()) fill_ = 0;
}

void TDatagramStream::SendFull() {
  fill_ = 0;
  try {
    // A failed send loses this datagram only; the next one may get through.
    if (sender_->Send(destination_, kStreamPort, buffer_)) {
      datagrams_.fetch_add(1, std::memory_order_relaxed);
      bytes_.fetch_add(buffer_.size(), std::memory_order_relaxed);
    }
  } catch (...) {
  }
}

}  // namespace quelm
