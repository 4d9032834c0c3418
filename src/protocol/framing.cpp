/*
 * Converts the three header integers to and from 12 big-endian bytes: kind at offset 0, param at 4
 * and length at 8. Signed values pass as their 32-bit two's-complement patterns, so any int32_t
 * round-trips; -1 is sent as FF FF FF FF.
 */
#include "protocol/framing.h"

#include "protocol/byte_order.h"

namespace quelm {

std::array<uint8_t, 4> BigEndian32(int32_t value) {
  std::array<uint8_t, 4> bytes{};
  PutBe32(bytes.data(), static_cast<uint32_t>(value));
  return bytes;
}

int32_t ReadBigEndian32(std::span<const uint8_t, 4> bytes) { return static_cast<int32_t>(GetBe32(bytes.data())); }

THeaderBytes EncodeHeader(int32_t kind, int32_t param, int32_t length) {
  THeaderBytes header{};
  PutBe32(header.data(), static_cast<uint32_t>(kind));
  PutBe32(header.data() + 4, static_cast<uint32_t>(param));
  PutBe32(header.data() + 8, static_cast<uint32_t>(length));
  return header;
}

THeader DecodeHeader(std::span<const uint8_t, kHeaderSize> bytes) {
  // subspan<offset, 4> keeps a fixed extent, so each piece matches ReadBigEndian32's 4-byte span
  // at compile time.
  return {ReadBigEndian32(bytes.subspan<0, 4>()), ReadBigEndian32(bytes.subspan<4, 4>()),
          ReadBigEndian32(bytes.subspan<8, 4>())};
}

}  // namespace quelm
