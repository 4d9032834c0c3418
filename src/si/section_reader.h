#pragma once

// Bounds-checked reading of sections and descriptor loops. A read past the
// end moves nothing, returns zeros or an empty span and sets a sticky error
// flag, so table code checks lengths in one place instead of in every loop.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quelm {

class SectionReader {
 public:
  SectionReader() = default;
  explicit SectionReader(std::span<const uint8_t> data) : data_(data) {}

  std::size_t Position() const { return position_; }
  std::size_t Remaining() const { return data_.size() - position_; }
  bool CanRead(std::size_t n) const { return n <= Remaining(); }
  bool AtEnd() const { return position_ >= data_.size(); }
  bool Error() const { return error_; }

  uint8_t U8() { return CanRead(1) ? data_[position_++] : Fail<uint8_t>(); }
  uint16_t U16() {
    if (!CanRead(2)) return Fail<uint16_t>();
    uint16_t value = static_cast<uint16_t>(data_[position_] << 8 | data_[position_ + 1]);
    position_ += 2;
    return value;
  }
  uint32_t U24() {
    if (!CanRead(3)) return Fail<uint32_t>();
    uint32_t value = static_cast<uint32_t>(data_[position_]) << 16 | static_cast<uint32_t>(data_[position_ + 1]) << 8 |
                     data_[position_ + 2];
    position_ += 3;
    return value;
  }
  // Exactly n bytes, or an empty span and the error flag.
  std::span<const uint8_t> Bytes(std::size_t n) {
    if (!CanRead(n)) return Fail<std::span<const uint8_t>>();
    auto bytes = data_.subspan(position_, n);
    position_ += n;
    return bytes;
  }
  // Up to n bytes: a declared length clamped to what is there.
  std::span<const uint8_t> UpTo(std::size_t n) { return Bytes(std::min(n, Remaining())); }
  // Skips n bytes, stopping at the end.
  void Skip(std::size_t n) { position_ += std::min(n, Remaining()); }

 private:
  template <typename T>
  T Fail() {
    error_ = true;
    return T{};
  }

  std::span<const uint8_t> data_;
  std::size_t position_ = 0;
  bool error_ = false;
};

// Walks a descriptor loop: fn(tag, body) for each descriptor, the body
// clamped to the loop. A loop without descriptors is not visited.
template <typename Fn>
void ForEachDescriptor(std::span<const uint8_t> loop, Fn&& fn) {
  SectionReader reader(loop);
  while (!reader.AtEnd()) {
    uint8_t tag = reader.U8();
    uint8_t length = reader.AtEnd() ? 0 : reader.U8();
    fn(tag, reader.UpTo(length));
  }
}

}  // namespace quelm
