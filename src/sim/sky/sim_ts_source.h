#pragma once

// A transport stream file played in a loop at its bit rate, as a
// transponder would carry it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quelm::sim {

inline constexpr int64_t kDefaultBitRate = 8000000;

class TSimTsSource {
 public:
  // Throws std::runtime_error when the file cannot be read or is empty.
  // bitRate 0 takes the rate from the file's PCRs (kDefaultBitRate when it
  // has none).
  TSimTsSource(const std::string& path, int64_t bitRate);

  int64_t BitRate() const { return bitRate_; }
  // The next bytes of the endless stream.
  void Read(std::span<uint8_t> into);
  void Skip(uint64_t bytes) { position_ = (position_ + bytes) % data_.size(); }

 private:
  std::vector<uint8_t> data_;
  uint64_t position_ = 0;
  int64_t bitRate_;
};

// Bits per second between the first and the last PCR of the first PID that
// carries one; 0 when that cannot be told.
int64_t BitRateFromPcr(std::span<const uint8_t> stream);

}  // namespace quelm::sim
