#pragma once

// A transport stream file played in a loop at its bit rate, as a
// transponder would carry it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quelm::sim {

struct TSkyTransponder;

inline constexpr int64_t kDefaultBitRate = 8000000;

class TSimTsSource {
 public:
  // Throws std::runtime_error when the file is not a regular file, cannot
  // be read or is empty. bitRate 0 takes the rate from the file's PCRs
  // (kDefaultBitRate when it has none).
  TSimTsSource(const std::string& path, int64_t bitRate);
  // Plays bytes shared with other sources; throws when they are empty.
  TSimTsSource(std::shared_ptr<const std::vector<uint8_t>> data, int64_t bitRate);
  // The transponder's stream as the sky loaded it, else its file.
  explicit TSimTsSource(const TSkyTransponder& transponder);

  int64_t BitRate() const { return bitRate_; }
  // The next bytes of the endless stream.
  void Read(std::span<uint8_t> into);
  void Skip(uint64_t bytes) { position_ = (position_ + bytes % data_->size()) % data_->size(); }

 private:
  std::shared_ptr<const std::vector<uint8_t>> data_;
  uint64_t position_ = 0;
  int64_t bitRate_;
};

// Bits per second between the first and the last PCR of the first PID that
// carries one; 0 when that cannot be told.
int64_t BitRateFromPcr(std::span<const uint8_t> stream);

}  // namespace quelm::sim
