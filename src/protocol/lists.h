#pragma once

// List payloads of server messages: the satellite list and the EMM list.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelm {

// Satellite list entry sent to clients: position, name length, 128 name bytes.
constexpr std::size_t kSatelliteEntrySize = 131;
std::array<uint8_t, kSatelliteEntrySize> SatelliteListEntry(uint16_t position, std::string_view name);

struct TSatelliteEntry {
  uint16_t Position = 0;
  std::string Name;  // as sent: ANSI
};

// Entries of server message 12; a trailing piece shorter than an entry is
// dropped.
std::vector<TSatelliteEntry> ReadSatelliteList(std::span<const uint8_t> payload);

// The EMM list: (EMM PID, CA system id) pairs.
struct TEmmList {
  static constexpr std::size_t kMaxCounted = 31;
  static constexpr std::size_t kSlots = 32;
  static constexpr std::size_t WireSize = 1 + kSlots * 4;
  uint8_t Count = 0;
  std::array<std::pair<uint16_t, uint16_t>, kSlots> Entries{};

  // The first Count entries; the slots after them stay zero.
  void Write(std::span<uint8_t, WireSize> out) const;
  friend bool operator==(const TEmmList&, const TEmmList&) = default;
};

}  // namespace quelm
