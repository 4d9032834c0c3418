#pragma once

// The request codes and record layouts of the FlexCop kernel driver. Records
// are encoded field by field, little-endian, at the offsets the driver reads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quelm {

// Buffered device control codes: device type 0x22, any access.
enum class TFlexCopRequest : uint32_t {
  ReadRegister = 0x222008,
  WriteRegister = 0x22200C,
  AllocCommonBuffer = 0x222018,
  FreeCommonBuffer = 0x22201C,
  StartBuffering = 0x222028,
  StopBuffering = 0x22202C,
  CopyBlock = 0x222030,
  SetChannelState = 0x222034,
  GetStreamStatus = 0x222038,
};

inline constexpr std::size_t kAllocationRecordSize = 24;
inline constexpr std::size_t kBufferingRecordSize = 40;
inline constexpr std::size_t kChannelStateSize = 48;

uint32_t GetLe32(std::span<const uint8_t> bytes, std::size_t offset);
uint64_t GetLe64(std::span<const uint8_t> bytes, std::size_t offset);
void PutLe32(std::span<uint8_t> bytes, std::size_t offset, uint32_t value);
void PutLe64(std::span<uint8_t> bytes, std::size_t offset, uint64_t value);

// Output of AllocCommonBuffer.
struct TCommonBuffer {
  uint32_t DriverAddress = 0;  // offset 4: what StartBuffering takes
  uint32_t BusAddress = 0;     // offset 8: what the DMA registers take

  using TBytes = std::array<uint8_t, kAllocationRecordSize>;
  TBytes Encode() const;
  static TCommonBuffer Decode(std::span<const uint8_t, kAllocationRecordSize> bytes);
};

// Input of StartBuffering; on return byte 0 holds the ring's first block.
struct TStartBufferingRecord {
  uint8_t FirstBlock = 0;   // offset 0 (output)
  uint32_t BlockCount = 0;  // offset 4
  uint32_t BufferA = 0;     // offset 8
  uint32_t BufferB = 0;     // offset 12
  uint32_t BlockSize = 0;   // offset 16

  using TBytes = std::array<uint8_t, kBufferingRecordSize>;
  TBytes Encode() const;
  static TStartBufferingRecord Decode(std::span<const uint8_t, kBufferingRecordSize> bytes);
};

// Input of CopyBlock. The destination is an address in the caller's memory;
// it takes the eight bytes up to the count, so 64-bit callers fit too.
struct TCopyBlockRecord {
  uint32_t BlockIndex = 0;   // offset 0
  uint64_t Destination = 0;  // offset 8
  uint32_t ByteCount = 0;    // offset 16

  using TBytes = std::array<uint8_t, kBufferingRecordSize>;
  TBytes Encode() const;
  static TCopyBlockRecord Decode(std::span<const uint8_t, kBufferingRecordSize> bytes);
};

// The state of stream channel 0 or 1.
struct TChannelState {
  uint32_t Channel = 0;            // offset 0
  std::array<uint8_t, 4> Flags{};  // offsets 12..15; Flags[0] is "running"
  uint8_t CurrentBlock = 0;        // offset 36: most recently completed
  uint8_t FirstBlock = 0;          // offset 37
  uint8_t LastBlock = 0;           // offset 38
  uint32_t Word44 = 0;             // offset 44: the caller sets 0

  bool Running() const { return Flags[0] != 0; }

  using TBytes = std::array<uint8_t, kChannelStateSize>;
  TBytes Encode() const;
  static TChannelState Decode(std::span<const uint8_t, kChannelStateSize> bytes);
  friend bool operator==(const TChannelState&, const TChannelState&) = default;
};

}  // namespace quelm
