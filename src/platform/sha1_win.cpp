#include "platform/sha1.h"

// windows.h first: the other system headers need its types.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace quelm::platform {

struct TSha1::Impl {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;

  ~Impl() {
    if (hash) ::BCryptDestroyHash(hash);
    if (algorithm) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

TSha1::TSha1() : impl_(std::make_unique<Impl>()) {
  // The hash object's memory is left to CNG (null buffer, Windows 7 and later).
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&impl_->algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(::BCryptCreateHash(impl_->algorithm, &impl_->hash, nullptr, 0, nullptr, 0, 0))) {
    throw std::runtime_error("SHA-1 is not available");
  }
}

TSha1::~TSha1() = default;

void TSha1::Update(const void* data, std::size_t size) {
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
    if (!BCRYPT_SUCCESS(::BCryptHashData(impl_->hash, bytes, chunk, 0))) throw std::runtime_error("SHA-1 failed");
    bytes += chunk;
    size -= chunk;
  }
}

TSha1::TDigest TSha1::Finish() {
  TDigest digest{};
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(impl_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    throw std::runtime_error("SHA-1 failed");
  }
  return digest;
}

}  // namespace quelm::platform
