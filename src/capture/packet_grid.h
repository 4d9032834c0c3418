#pragma once

// Keeping a byte stream of TS packets on the 188-byte grid when the source
// may lose or insert bytes.

#include <cstddef>
#include <cstdint>

namespace quelm {

// Checks the packets of buffer[from, fill), where `from` is a packet
// boundary and the packets before it are in order. A packet is kept when it
// begins with the sync byte and the next packet does too (or the next lies
// beyond the data read so far). Anything else is dropped up to the next
// place where a packet may begin, and the rest is moved down over the gap.
// Returns the new fill; a trailing part packet stays.
std::size_t AlignPackets(uint8_t* buffer, std::size_t from, std::size_t fill);

// Where the next check must start after data was added: the last packet
// that was kept on the strength of a next one not yet read.
inline std::size_t RecheckFrom(std::size_t fill, std::size_t packetBytes) {
  return fill == 0 ? 0 : (fill - 1) / packetBytes * packetBytes;
}

}  // namespace quelm
