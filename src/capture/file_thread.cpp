#include "capture/file_thread.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include <sys/stat.h>

#include "store/dbutils.h"

namespace quelm {

namespace {
// The file is read far faster than a card delivers; this keeps the pace near.
constexpr std::chrono::milliseconds kBlockPause{15};
}  // namespace

TSignalStatus FakeCardStatus() {
  thread_local std::minstd_rand random{std::random_device{}()};
  TSignalStatus status;
  status.Carrier = status.Viterbi = status.Sync = status.Locked = 1;
  status.Quality = 75;
  status.Strength = 80 + static_cast<int32_t>(random() % 20);
  status.Snr = 1.1;
  return status;
}

TDVBFileThread::~TDVBFileThread() { Close(); }

std::string TDVBFileThread::SourceFileName() {
  std::string name = OptionValue("tsfile");
  return name.empty() ? BasePath() + "sf2.ts" : name;
}

bool TDVBFileThread::Open(int cardNumber) {
  const std::string name = SourceFileName();
  SourceFile.reset(std::fopen(name.c_str(), "rb"));
  if (!SourceFile) throw std::runtime_error("Cannot open file \"" + name + "\": " + std::strerror(errno));
  struct stat info {};
  fileSize_ = ::fstat(::fileno(SourceFile.get()), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
  position_ = 0;
  SetCardNumber(cardNumber);
  SlotIndex = 0;
  StartThread();
  return true;
}

void TDVBFileThread::Close() {
  StopThread();
  SourceFile.reset();
}

bool TDVBFileThread::GetStatus(TSignalStatus& status) {
  status = FakeCardStatus();
  return true;
}

bool TDVBFileThread::Tune(const TTransponder& transponder, int) {
  std::lock_guard lock(TuneLock);
  SetCurrentTransponder(transponder);
  return true;
}

void TDVBFileThread::Execute(std::stop_token stop) {
  std::FILE* file = SourceFile.get();
  while (!stop.stop_requested()) {
    if (position_ >= fileSize_) {
      std::clearerr(file);
      std::rewind(file);
      position_ = 0;
    }
    // As many packets as the block still needs, in one read; the file's end
    // ends the read early, and a short last packet still takes its slot
    // (the rest of that slot stays as it was).
    const std::size_t slotsLeft = kBlockPackets - static_cast<std::size_t>(SlotIndex);
    const std::size_t wanted = static_cast<std::size_t>(std::min<uint64_t>(slotsLeft * kPacketBytes, fileSize_ - position_));
    const std::size_t got = std::fread(PacketBuffer[SlotIndex].data(), 1, wanted, file);
    if (std::ferror(file)) throw std::runtime_error("Read error in the TS file");
    position_ += got;
    if (got < wanted) position_ = fileSize_;  // the file shrank: start over
    // An empty file still moves one slot per read, as a short read does.
    SlotIndex += static_cast<int>(std::max<std::size_t>(1, (got + kPacketBytes - 1) / kPacketBytes));
    if (SlotIndex >= static_cast<int>(kBlockPackets)) {
      HandlePackets();
      SlotIndex = 0;
      if (!SleepFor(stop, kBlockPause)) break;
    }
  }
}

}  // namespace quelm
