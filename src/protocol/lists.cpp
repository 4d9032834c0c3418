/*
 * Builds and reads the 131-byte satellite list entries and writes the EMM list's fixed layout,
 * with all 16-bit values little-endian.
 */
#include "protocol/lists.h"

#include <algorithm>

#include "protocol/byte_order.h"

namespace quelm {

namespace {
// Two position bytes and one length byte leave 128 bytes for the name.
constexpr std::size_t kNameCapacity = kSatelliteEntrySize - 3;
}  // namespace

std::array<uint8_t, kSatelliteEntrySize> SatelliteListEntry(uint16_t position, std::string_view name) {
  std::array<uint8_t, kSatelliteEntrySize> entry{};
  PutLe16(entry.data(), position);
  const std::size_t n = std::min(name.size(), kNameCapacity);
  entry[2] = static_cast<uint8_t>(n);
  std::copy_n(name.begin(), n, entry.begin() + 3);
  return entry;
}

std::vector<TSatelliteEntry> ReadSatelliteList(std::span<const uint8_t> payload) {
  std::vector<TSatelliteEntry> list;
  for (std::size_t at = 0; at + kSatelliteEntrySize <= payload.size(); at += kSatelliteEntrySize) {
    const uint8_t* entry = payload.data() + at;
    // A length byte above 128 is capped, so reading one entry never runs into the next.
    const std::size_t length = std::min<std::size_t>(entry[2], kNameCapacity);
    list.push_back({GetLe16(entry), std::string(reinterpret_cast<const char*>(entry + 3), length)});
  }
  return list;
}

void TEmmList::Write(std::span<uint8_t, WireSize> out) const {
  // Zeroing first keeps unused slots zero. The loop also stops at kSlots, so a Count above 32
  // writes only 32 pairs while out[0] holds the Count as given.
  std::fill(out.begin(), out.end(), 0);
  out[0] = Count;
  for (std::size_t i = 0; i < Count && i < kSlots; ++i) {
    // Pair i sits at 1 + 4i, with the EMM PID in its first two bytes and the CA system id in the
    // next two.
    PutLe16(&out[1 + 4 * i], Entries[i].first);
    PutLe16(&out[3 + 4 * i], Entries[i].second);
  }
}

}  // namespace quelm
