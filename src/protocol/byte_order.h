/*
 * Writes and reads fixed-width integers one byte at a time through shifts, so the result does not
 * depend on the host's byte order or on how the buffer is aligned. PutLe and GetLe carry the
 * little-endian forms, and the sized helpers, the double helpers and the UTF-16 converters are all
 * built on them. PutBe32 and GetBe32 are the separate big-endian pair used for the header. Every
 * pointer form touches exactly sizeof(T) bytes and checks no bounds, so callers must pass buffers
 * at least that long.
 */
#pragma once

// The protocol's integers: little-endian inside payloads and records, big-endian
// only in the message header.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelm {

template <typename T>
constexpr void PutLe(uint8_t* out, T value) {
  // A signed value goes through uint64_t first, so the shifts see its two's-complement bits:
  // int32_t -2 becomes the bytes FE FF FF FF.
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

template <typename T>
constexpr T GetLe(const uint8_t* in) {
  uint64_t value = 0;
  // Assembles in uint64_t and narrows at the end: for int32_t the bytes FE FF FF FF give
  // 0xFFFFFFFE, which converts back to -2.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return static_cast<T>(value);
}

constexpr void PutLe16(uint8_t* out, uint16_t value) { PutLe(out, value); }
constexpr void PutLe32(uint8_t* out, uint32_t value) { PutLe(out, value); }
constexpr void PutLe64(uint8_t* out, uint64_t value) { PutLe(out, value); }
constexpr uint16_t GetLe16(const uint8_t* in) { return GetLe<uint16_t>(in); }
constexpr uint32_t GetLe32(const uint8_t* in) { return GetLe<uint32_t>(in); }
constexpr uint64_t GetLe64(const uint8_t* in) { return GetLe<uint64_t>(in); }

constexpr std::array<uint8_t, 2> Le16Bytes(uint16_t value) {
  std::array<uint8_t, 2> bytes{};
  PutLe16(bytes.data(), value);
  return bytes;
}

// Doubles (TDateTime, SNR) travel as their IEEE 754 bits.
static_assert(sizeof(double) == 8);
// bit_cast keeps the exact bit pattern, including -0.0 and NaN payloads, which an arithmetic
// conversion would not.
inline void PutLeDouble(uint8_t* out, double value) { PutLe64(out, std::bit_cast<uint64_t>(value)); }
inline double GetLeDouble(const uint8_t* in) { return std::bit_cast<double>(GetLe64(in)); }

// UTF-16LE text (the EPG lines).
inline std::vector<uint8_t> Utf16LeBytes(std::u16string_view text) {
  std::vector<uint8_t> bytes(text.size() * 2);
  for (std::size_t i = 0; i < text.size(); ++i) PutLe16(bytes.data() + 2 * i, text[i]);
  return bytes;
}

// A trailing odd byte is dropped.
inline std::u16string Utf16LeText(std::span<const uint8_t> bytes) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  // The test i + 1 < size stops before a lone final byte, so 5 bytes yield 2 units.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) text.push_back(static_cast<char16_t>(GetLe16(&bytes[i])));
  return text;
}

constexpr void PutBe32(uint8_t* out, uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
}

constexpr uint32_t GetBe32(const uint8_t* in) {
  uint32_t value = 0;
  // Each byte is shifted in after the previous one, so in[0] ends up most significant: 12 34 56 78
  // reads as 0x12345678.
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | in[i];
  return value;
}

}  // namespace quelm
