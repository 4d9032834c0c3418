#pragma once

// The payload of the upload command: a digest field, then the program file.

#include <cstddef>
#include <cstdint>

namespace quelm {

// A short string (length byte and 40 lower-case hex digits of SHA-1) in a
// fixed field; the unlock command carries the same field.
constexpr std::size_t kDigestField = 41;

// The largest upload the server reads; a longer one closes the connection.
constexpr int32_t kMaxUploadLength = 64 * 1024 * 1024;

}  // namespace quelm
