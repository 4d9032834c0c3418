#pragma once

// SHA-1 from the system's cryptography: libcrypto, or CNG on Windows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quelm::platform {

class TSha1 {
 public:
  using TDigest = std::array<uint8_t, 20>;

  // Throws std::runtime_error("SHA-1 is not available") when the system has none.
  TSha1();
  ~TSha1();
  TSha1(const TSha1&) = delete;
  TSha1& operator=(const TSha1&) = delete;

  void Update(const void* data, std::size_t size);
  // The digest of everything given; the object is used up.
  TDigest Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelm::platform
