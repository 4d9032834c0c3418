#pragma once

// The 12-byte header in front of every control message, both directions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quelm {

constexpr std::size_t kHeaderSize = 12;
using THeaderBytes = std::array<uint8_t, kHeaderSize>;

struct THeader {
  int32_t Kind = 0;
  int32_t Param = 0;
  int32_t Length = 0;
  friend bool operator==(const THeader&, const THeader&) = default;
};

// The header integers are the only big-endian values of the protocol.
THeaderBytes EncodeHeader(int32_t kind, int32_t param, int32_t length);
THeader DecodeHeader(std::span<const uint8_t, kHeaderSize> bytes);
std::array<uint8_t, 4> BigEndian32(int32_t value);
int32_t ReadBigEndian32(std::span<const uint8_t, 4> bytes);

}  // namespace quelm
