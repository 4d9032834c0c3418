#include "capture/flexcop/flexcop_records.h"

namespace quelm {

uint32_t GetLe32(std::span<const uint8_t> bytes, std::size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 | uint32_t{bytes[offset + 2]} << 16 |
         uint32_t{bytes[offset + 3]} << 24;
}

uint64_t GetLe64(std::span<const uint8_t> bytes, std::size_t offset) {
  return uint64_t{GetLe32(bytes, offset)} | uint64_t{GetLe32(bytes, offset + 4)} << 32;
}

void PutLe32(std::span<uint8_t> bytes, std::size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutLe64(std::span<uint8_t> bytes, std::size_t offset, uint64_t value) {
  PutLe32(bytes, offset, static_cast<uint32_t>(value));
  PutLe32(bytes, offset + 4, static_cast<uint32_t>(value >> 32));
}

TCommonBuffer::TBytes TCommonBuffer::Encode() const {
  TBytes bytes{};
  PutLe32(bytes, 4, DriverAddress);
  PutLe32(bytes, 8, BusAddress);
  return bytes;
}

TCommonBuffer TCommonBuffer::Decode(std::span<const uint8_t, kAllocationRecordSize> bytes) {
  return {GetLe32(bytes, 4), GetLe32(bytes, 8)};
}

TStartBufferingRecord::TBytes TStartBufferingRecord::Encode() const {
  TBytes bytes{};
  bytes[0] = FirstBlock;
  PutLe32(bytes, 4, BlockCount);
  PutLe32(bytes, 8, BufferA);
  PutLe32(bytes, 12, BufferB);
  PutLe32(bytes, 16, BlockSize);
  return bytes;
}

TStartBufferingRecord TStartBufferingRecord::Decode(std::span<const uint8_t, kBufferingRecordSize> bytes) {
  return {bytes[0], GetLe32(bytes, 4), GetLe32(bytes, 8), GetLe32(bytes, 12), GetLe32(bytes, 16)};
}

TCopyBlockRecord::TBytes TCopyBlockRecord::Encode() const {
  TBytes bytes{};
  PutLe32(bytes, 0, BlockIndex);
  PutLe64(bytes, 8, Destination);
  PutLe32(bytes, 16, ByteCount);
  return bytes;
}

TCopyBlockRecord TCopyBlockRecord::Decode(std::span<const uint8_t, kBufferingRecordSize> bytes) {
  return {GetLe32(bytes, 0), GetLe64(bytes, 8), GetLe32(bytes, 16)};
}

TChannelState::TBytes TChannelState::Encode() const {
  TBytes bytes{};
  PutLe32(bytes, 0, Channel);
  for (std::size_t i = 0; i < Flags.size(); ++i) bytes[12 + i] = Flags[i];
  bytes[36] = CurrentBlock;
  bytes[37] = FirstBlock;
  bytes[38] = LastBlock;
  PutLe32(bytes, 44, Word44);
  return bytes;
}

TChannelState TChannelState::Decode(std::span<const uint8_t, kChannelStateSize> bytes) {
  TChannelState state;
  state.Channel = GetLe32(bytes, 0);
  for (std::size_t i = 0; i < state.Flags.size(); ++i) state.Flags[i] = bytes[12 + i];
  state.CurrentBlock = bytes[36];
  state.FirstBlock = bytes[37];
  state.LastBlock = bytes[38];
  state.Word44 = GetLe32(bytes, 44);
  return state;
}

}  // namespace quelm
